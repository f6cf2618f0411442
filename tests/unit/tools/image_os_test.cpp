// The tools' read-only image platform: the whole device and the partition
// windows a tool names, read as the kernel's nodes read, never written.
#include "tools/image_os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"

namespace {

class ImageOsTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/image_os_test.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    // Sector n holds the byte n + 1 throughout.
    for (int n = 0; n < kSectors; ++n) {
      const std::string sector(512, static_cast<char>(n + 1));
      ASSERT_EQ(::write(fd, sector.data(), sector.size()), 512);
    }
    ::close(fd);
    image_os::SetImage(path_);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  static constexpr int kSectors = 16;
  std::string path_;
};

TEST_F(ImageOsTest, APartitionIsAWindowOfTheImage) {
  image_os::SetPartition(2, 4, 3);
  const int fd = os::open("/dev/mmcblk0p2", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(os::lseek(fd, 0, SEEK_END), 3 * 512);
  EXPECT_EQ(os::lseek(fd, 10, SEEK_SET), 10);
  EXPECT_EQ(os::lseek(fd, 2, SEEK_CUR), 12);
  EXPECT_EQ(os::lseek(fd, -1, SEEK_SET), -1);
  unsigned char byte = 0;
  ASSERT_EQ(os::pread(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 5);  // sector 4
  char tail[1024];
  EXPECT_EQ(os::pread(fd, tail, sizeof tail, 2 * 512 + 100), 512 - 100);  // cut at its end
  EXPECT_EQ(tail[0], 7);
  EXPECT_EQ(os::pread(fd, tail, sizeof tail, 3 * 512), 0);
  ASSERT_EQ(os::lseek(fd, 3 * 512 - 10, SEEK_SET), 3 * 512 - 10);
  EXPECT_EQ(os::read(fd, tail, sizeof tail), 10);
  EXPECT_EQ(os::close(fd), 0);

  // The whole device is the whole image.
  const int disk = os::open("/dev/mmcblk0", O_RDONLY, 0);
  ASSERT_GE(disk, 0);
  EXPECT_EQ(os::lseek(disk, 0, SEEK_END), kSectors * 512);
  ASSERT_EQ(os::pread(disk, &byte, 1, 4 * 512), 1);
  EXPECT_EQ(byte, 5);
  os::close(disk);
}

TEST_F(ImageOsTest, NothingElseOpensAndNothingIsWritten) {
  image_os::SetPartition(2, 4, 3);
  struct Case {
    const char *path;
    int flags;
    int error;
  };
  for (const Case &c :
       {Case{"/dev/mmcblk0p1", O_RDONLY, ENOENT}, Case{"/dev/mmcblk0p5", O_RDONLY, ENOENT},
        Case{"/dev/mmcblk0p2", O_RDWR, EROFS}, Case{"/dev/mmcblk0", O_WRONLY, EROFS},
        Case{"/dev/fb0", O_RDONLY, ENOENT}}) {
    errno = 0;
    EXPECT_EQ(os::open(c.path, c.flags, 0), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  errno = 0;
  EXPECT_EQ(os::fopen("/dev/mmcblk0p2", "r"), nullptr);
  EXPECT_EQ(errno, ENODEV);
  // A new image forgets the windows of the last.
  image_os::SetImage(path_);
  EXPECT_EQ(os::open("/dev/mmcblk0p2", O_RDONLY, 0), -1);
}

// The writer's rule for the file system's room, through the window.
TEST_F(ImageOsTest, TheWritersRuleMeasuresTheWindow) {
  const BuiltinInfoGetter store;
  EXPECT_EQ(store.RegionLimit(kModules[kSlotFileSystem]), -1);
  image_os::SetPartition(2, 4, 3);
  EXPECT_EQ(store.RegionLimit(kModules[kSlotFileSystem]), 3 * 512);
  EXPECT_EQ(store.RegionLimit(kModules[kSlotKernel]), kModules[kSlotKernel].regionLength);
}

}  // namespace
