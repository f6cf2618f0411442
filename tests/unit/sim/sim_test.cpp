/*
 * Exercises the simulated device through the os:: calls and checks what they leave in the disk
 * image, the panel file and the logs. A test first prepares files under the device's root, such as
 * a partition table or /faults, and then calls sim::Restart(), because table and faults take
 * effect at power-on. It then makes its calls and compares results and errno with the contents
 * read back from the host side. The SimWithoutRoot test stands apart from the fixture, since it
 * sets DEVSIM_ROOT itself to unusable values.
 */
#include "sim/sim.h"

#include <gtest/gtest.h>
#include <linux/fb.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "platform/os.h"
#include "tests/unit/common/sim_fixture.h"

namespace {

// The argument block of the refresh ioctls, laid out as consecutive 32-bit integers, so the order
// of the fields matters. In the log below, request 260 shows the first four and 146 shows lut as
// well.
struct Area {
  int32_t x, y, w, h, lut;
};

// Builds a boot sector with the given {start, count} pairs, both in sectors. Entry i begins at 446
// + 16 * i and holds the start at offset 8 and the count at 12, low byte first: a start of 2048
// (0x800) in entry 0 puts 00 08 00 00 at bytes 454 to 457. Pass at most four pairs, since a fifth
// entry's fields would lie past the 512 bytes.
std::string Mbr(const std::vector<std::pair<uint32_t, uint32_t>> &parts) {
  std::string mbr(512, '\0');
  for (size_t i = 0; i < parts.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      mbr[446 + 16 * i + 8 + b] = static_cast<char>(parts[i].first >> (8 * b));
      mbr[446 + 16 * i + 12 + b] = static_cast<char>(parts[i].second >> (8 * b));
    }
  }
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  return mbr;
}

// Each call of the seam, made with every path pointing at `path`.
void ExpectAllRefused(const char *path) {
  // Cleared so that an errno left from an earlier call cannot satisfy a caller that compares it
  // with EACCES after this function.
  errno = 0;
  EXPECT_EQ(os::open(path, O_RDONLY), -1) << path;
  EXPECT_EQ(os::fopen(path, "r"), nullptr) << path;
  EXPECT_EQ(os::access(path, F_OK), -1) << path;
}

// Uses plain TEST because the device fixture would supply a usable root, and the point here is to
// have none.
TEST(SimWithoutRoot, EveryCallFails) {
  // A real host file with three uses: as a root that is no folder, as a valid descriptor for the
  // calls that take one, and as the file that os::unlink must leave alone.
  char file[] = "/tmp/simfileXXXXXX";
  const int tmp = mkstemp(file);
  ASSERT_GE(tmp, 0);
  // The unusable roots in turn: unset, empty, a folder that does not exist, the host's own root,
  // and a regular file.
  for (const char *root : {static_cast<const char *>(nullptr), "", "/nonexistent-devsim", "/",
                           static_cast<const char *>(file)}) {
    if (root == nullptr) {
      unsetenv("DEVSIM_ROOT");
    } else {
      setenv("DEVSIM_ROOT", root, 1);
    }
    // The capture surrounds Restart because that is where the root is examined and the reason
    // printed.
    testing::internal::CaptureStderr();
    sim::Restart();
    const std::string said = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(root == nullptr ? "(unset)" : root);
    EXPECT_EQ(sim::Root(), "");
    // Said on standard error, once, with the reason.
    EXPECT_NE(said.find(": DEVSIM_ROOT "), std::string::npos) << said;
    EXPECT_NE(said.find(": every device call fails"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    ExpectAllRefused("/etc/passwd");
    ExpectAllRefused("/dev/mmcblk0");
    EXPECT_EQ(os::system("true"), -1);
    EXPECT_EQ(os::system("reboot"), -1);
    // Like the C library's sleep, the result is the time left: 3 of 3 seconds means that it did
    // not wait at all.
    EXPECT_EQ(os::sleep(3), 3u);
    EXPECT_EQ(os::read(0, file, 1), -1);
    EXPECT_EQ(os::write(1, "x", 1), -1);
    EXPECT_EQ(os::lseek(0, 0, SEEK_SET), -1);
    EXPECT_EQ(os::ioctl(0, FBIOGET_VSCREENINFO, static_cast<void *>(file)), -1);
    EXPECT_EQ(os::ioctl(0, kBlkRrPart, 0), -1);
    // The descriptor and length are valid, so the host's mmap would accept them; the failure must
    // come from the simulator.
    EXPECT_EQ(os::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, tmp, 0), MAP_FAILED);
    // The refused close leaves the descriptor open, which the next passes of the loop rely on. The
    // host's own close after the loop ends it.
    EXPECT_EQ(os::close(tmp), -1);
    // The host's own file stays, and no folder is made beside it.
    EXPECT_EQ(os::unlink(file), -1);
    EXPECT_EQ(os::rmdir("/tmp"), -1);
    char folder[] = "/tmp/simdirXXXXXX";
    EXPECT_EQ(os::mkdtemp(folder), nullptr);
    // The template must come back untouched, its X letters not replaced by a name.
    EXPECT_STREQ(folder, "/tmp/simdirXXXXXX");
    struct statfs st;
    EXPECT_EQ(os::statfs("/", &st), -1);
    EXPECT_EQ(::access(file, F_OK), 0);
  }
  ::close(tmp);
  unlink(file);
}

// A small device keeps the tests quick: the panel of 40 x 30 pixels can be compared pixel by
// pixel. Tests that need a larger disk change these options and call Recreate.
class SimTest : public SimDeviceTest {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = 16384;  // 8 MiB
    o.withInfo = false;
    o.panelWidth = 40;
    o.panelHeight = 30;
    return o;
  }

  // Puts a table on the image and powers the device on, so that the kernel
  // knows it.
  void PartitionImage(const std::vector<std::pair<uint32_t, uint32_t>> &parts) {
    WriteImage(0, Mbr(parts));
    sim::Restart();
  }
};

TEST_F(SimTest, PathsThatLeaveTheRootAreRefused) {
  // A link inside the root that points out of it. Its path contains no "..", so a check of the
  // text alone would let it through; both the link and a file below it are tried.
  ASSERT_EQ(symlink("/etc", HostPath("/outside").c_str()), 0);
  for (const char *path : {"/../etc/passwd", "/dev/../../etc/passwd", "/mnt/..", "etc/passwd",
                           "/outside/passwd", "/outside"}) {
    ExpectAllRefused(path);
    EXPECT_EQ(errno, EACCES) << path;
  }
  // The two kinds of command fail differently: an echo into a file outside the root ends with exit
  // status 1, as a failed redirection does, while the cat commands are refused outright with -1.
  EXPECT_EQ(WEXITSTATUS(os::system("echo 1 > /../escaped")), 1);
  EXPECT_EQ(os::system("cat /../etc/passwd"), -1);
  EXPECT_EQ(os::system("cat /mnt/../../etc/passwd"), -1);
  // Inside the root everything is reachable by its device path.
  WriteFile("/mnt/updatesd/a.txt", "card");
  EXPECT_EQ(os::access("/mnt/updatesd/a.txt", F_OK), 0);
  // A doubled slash and a "." are harmless spellings of the same path and must still resolve.
  EXPECT_EQ(os::access("//mnt/./updatesd/a.txt", F_OK), 0);
  FILE *f = os::fopen("/mnt/updatesd/a.txt", "r");
  ASSERT_NE(f, nullptr);
  char buf[8] = {0};
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
  fclose(f);
  EXPECT_STREQ(buf, "card");
}

// The device's tmpfs at /dev/shm: statfs says so (the card is FAT, the rest
// flash), mkdtemp makes a folder of mode 0700 there and names it, unlink and
// rmdir remove what is inside the root only, never a device node, and a
// power-on empties it.
TEST_F(SimTest, TheDevicesTmpfsHoldsPrivateFoldersUntilThePowerGoes) {
  struct statfs st;
  const struct {
    const char *path;
    long type;
  } kTypes[] = {{"/dev/shm", 0x01021994}, {"/mnt/updatesd", 0x4d44}, {"/tmp", 0xEF53}};
  // The root has no /tmp of its own, so it is made here for statfs to have a path to answer for.
  ASSERT_EQ(::mkdir(HostPath("/tmp").c_str(), 0755), 0);
  for (const auto &t : kTypes) {
    ASSERT_EQ(os::statfs(t.path, &st), 0) << t.path;
    EXPECT_EQ(static_cast<long>(st.f_type), t.type) << t.path;
  }
  char folder[] = "/dev/shm/wf.XXXXXX";
  // The name is written into the caller's buffer as a device path, not a host path, so it can go
  // straight back into other os:: calls. Looking at it from the host needs HostPath, as in the
  // stat below.
  ASSERT_EQ(os::mkdtemp(folder), folder);
  EXPECT_EQ(std::string(folder).rfind("/dev/shm/wf.", 0), 0u);
  // Its name filled in (a random letter may itself be an X).
  EXPECT_NE(std::string(folder), "/dev/shm/wf.XXXXXX");
  struct stat made;
  ASSERT_EQ(::stat(HostPath(folder).c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  WriteFile(std::string(folder) + "/a", "A");
  // The folder still holds "a", and rmdir removes only empty folders; it succeeds two lines on,
  // once the file is gone.
  EXPECT_EQ(os::rmdir(folder), -1);
  EXPECT_EQ(os::unlink((std::string(folder) + "/a").c_str()), 0);
  EXPECT_EQ(os::rmdir(folder), 0);
  EXPECT_EQ(os::unlink(kDiskDevice), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(os::unlink("/../x"), -1);
  EXPECT_EQ(errno, EACCES);
  // Left behind on purpose, so that the restart has something to clear away.
  char left[] = "/dev/shm/wf.XXXXXX";
  ASSERT_EQ(os::mkdtemp(left), left);
  sim::Restart();
  EXPECT_TRUE(std::filesystem::is_empty(HostPath("/dev/shm")));
}

TEST_F(SimTest, PartitionWindowsAreBoundedLikePartitions) {
  PartitionImage({{2048, 8}, {4096, 4}});
  EXPECT_EQ(ReadFile("/devsim/partitions"), "1 2048 8\n2 4096 4\n");
  EXPECT_EQ(os::access("/dev/mmcblk0p2", F_OK), 0);
  EXPECT_EQ(os::access("/dev/mmcblk0p3", F_OK), -1);
  EXPECT_EQ(os::open("/dev/mmcblk0p3", O_RDWR), -1);

  const int fd = os::open("/dev/mmcblk0p1", O_RDWR);
  ASSERT_GE(fd, 0);
  // Partition 1 is 8 sectors, 4096 bytes. Seeking to 4096 itself is allowed, one byte further is
  // EINVAL.
  EXPECT_EQ(os::lseek(fd, 0, SEEK_END), 8 * 512);
  EXPECT_EQ(os::lseek(fd, 8 * 512 + 1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(os::lseek(fd, -3, SEEK_END), 8 * 512 - 3);
  EXPECT_EQ(os::write(fd, "ABCDEFGH", 8), 3);  // short at the window's end
  EXPECT_EQ(os::write(fd, "X", 1), -1);        // wholly past it
  EXPECT_EQ(errno, ENOSPC);
  // The failed write left the position at 4096, so this lands on 4094. "ABC" lies at 4093 to 4095,
  // and a read of eight bytes therefore gets only "BC".
  ASSERT_EQ(os::lseek(fd, -2, SEEK_CUR), 8 * 512 - 2);
  char buf[8] = {0};
  EXPECT_EQ(os::read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "BC");
  EXPECT_EQ(os::read(fd, buf, sizeof buf), 0);
  os::close(fd);
  // The fourth byte is the first one after the partition and must still be zero. The expected
  // string needs its explicit length because it contains that NUL.
  EXPECT_EQ(ReadImage(2048 * 512 + 8 * 512 - 3, 4), std::string("ABC\0", 4));
  // The short write counts once and so does the one refused with ENOSPC.
  EXPECT_EQ(sim::DeviceWrites(), 2);
}

TEST_F(SimTest, WindowsFollowTheTableAfterReread) {
  PartitionImage({{2048, 8}});
  const int disk = os::open("/dev/mmcblk0", O_RDWR);
  ASSERT_GE(disk, 0);
  const std::string mbr = Mbr({{100, 2}, {3000, 16}});
  ASSERT_EQ(os::write(disk, mbr.data(), mbr.size()), 512);
  // Until the kernel re-reads, it keeps the old table.
  EXPECT_EQ(os::access("/dev/mmcblk0p2", F_OK), -1);

  // An open partition makes the re-read fail with EBUSY, and asking through the partition's own
  // descriptor gives EINVAL. Only after this window is closed does the same request on the disk
  // succeed and the new table apply.
  const int window = os::open("/dev/mmcblk0p1", O_RDONLY);
  ASSERT_GE(window, 0);
  EXPECT_EQ(os::ioctl(disk, kBlkRrPart, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(os::ioctl(window, kBlkRrPart, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  os::close(window);
  EXPECT_EQ(os::ioctl(disk, kBlkRrPart, 0), 0);
  os::close(disk);
  EXPECT_EQ(ReadFile("/devsim/partitions"), "1 100 2\n2 3000 16\n");

  const int p2 = os::open("/dev/mmcblk0p2", O_WRONLY);
  ASSERT_GE(p2, 0);
  EXPECT_EQ(os::write(p2, "fs", 2), 2);
  os::close(p2);
  EXPECT_EQ(ReadImage(3000 * 512, 2), "fs");
  EXPECT_EQ(os::lseek(os::open("/dev/mmcblk0p1", O_RDONLY), 0, SEEK_END), 2 * 512);
  const std::vector<std::string> events = LogLines("events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "blkrrpart 0");

  // Streams over windows see the same bounds and count as device writes.
  FILE *f = os::fopen("/dev/mmcblk0p2", "r+");
  ASSERT_NE(f, nullptr);
  // Positions the stream on the partition's last byte. fwrite still reports 2, since it only fills
  // the stream's buffer; the bound is met when fclose flushes, and only the Y reaches the image.
  ASSERT_EQ(fseek(f, 16 * 512 - 1, SEEK_SET), 0);
  EXPECT_EQ(fwrite("YZ", 1, 2, f), 2u);
  fclose(f);
  EXPECT_EQ(ReadImage(3000 * 512 + 16 * 512 - 1, 2), std::string("Y\0", 2));
}

TEST_F(SimTest, PositionedCallsShareTheWindowsAndTheWriteCount) {
  PartitionImage({{2048, 8}});
  const int fd = os::open("/dev/mmcblk0p1", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os::lseek(fd, 100, SEEK_SET), 100);
  // Offset 4094 leaves room for two of the four bytes, so "AB" is stored. The descriptor's
  // position of 100, set above, is there to show later that it did not move.
  EXPECT_EQ(os::pwrite(fd, "ABCD", 4, 8 * 512 - 2), 2);  // short at the window's end
  EXPECT_EQ(os::pwrite(fd, "X", 1, 8 * 512), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(os::pwrite(fd, "X", 1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  char buf[4] = {0};
  EXPECT_EQ(os::pread(fd, buf, sizeof buf, 8 * 512 - 2), 2);
  EXPECT_EQ(std::string(buf, 2), "AB");
  EXPECT_EQ(os::pread(fd, buf, sizeof buf, 8 * 512), 0);
  // Neither moves the descriptor's position.
  EXPECT_EQ(os::lseek(fd, 0, SEEK_CUR), 100);
  EXPECT_EQ(os::fsync(fd), 0);
  EXPECT_EQ(os::fdatasync(fd), 0);
  EXPECT_EQ(os::posix_fadvise(fd, 0, 512, POSIX_FADV_DONTNEED), 0);
  // posix_fadvise returns the error number itself, not -1 with errno. The check after the close
  // confirms this with EBADF while errno stays 0.
  EXPECT_EQ(os::posix_fadvise(fd, 0, -1, POSIX_FADV_DONTNEED), EINVAL);
  os::close(fd);
  EXPECT_EQ(ReadImage(2048 * 512 + 8 * 512 - 2, 2), "AB");
  // The pwrite at offset -1, rejected with EINVAL, is not among the two.
  EXPECT_EQ(sim::DeviceWrites(), 2);  // the one past the end counts, as with write

  errno = 0;
  EXPECT_EQ(os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), EBADF);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(os::fsync(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SimTest, DiskIsBoundedToItsImage) {
  // O_CREAT and O_TRUNC must not shorten the disk as they would a plain file: the size asked for
  // next is still 16384 * 512 = 8388608 bytes.
  const int fd = os::open("/dev/mmcblk0", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(os::lseek(fd, 0, SEEK_END), 16384 * 512);
  ASSERT_EQ(os::lseek(fd, 16384 * 512 - 1, SEEK_SET), 16384 * 512 - 1);
  EXPECT_EQ(os::write(fd, "ab", 2), 1);
  EXPECT_EQ(os::write(fd, "c", 1), -1);
  os::close(fd);
  // Asks for two bytes at the last offset and gets one, which shows that the image file did not
  // grow past its size.
  EXPECT_EQ(ReadImage(16384 * 512 - 1, 2), "a");
}

TEST_F(SimTest, FramebufferAndRefreshesOfRectangles) {
  const int fd = os::open("/dev/fb0", O_RDWR);
  ASSERT_GE(fd, 0);
  fb_var_screeninfo info;
  ASSERT_EQ(os::ioctl(fd, FBIOGET_VSCREENINFO, &info), 0);
  EXPECT_EQ(info.xres, 40u);
  EXPECT_EQ(info.yres, 30u);
  EXPECT_EQ(info.xres_virtual, 40u);
  EXPECT_EQ(info.bits_per_pixel, 16u);
  const size_t bytes = 40 * 30 * 2;
  void *map = os::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Writing to the mapping changes the framebuffer only. The panel takes over a pixel when a
  // refresh covers it, so the black pixels found below trace out the refreshed rectangles.
  std::memset(map, 0, bytes);  // all black, not yet shown

  Area rect = {2, 3, 4, 5, 0};
  Area edge = {38, 28, 10, 10, 7};  // clipped at the right and bottom
  // A negative width is accepted and logged but draws nothing.
  Area empty = {0, 0, -5, 10, 0};
  EXPECT_EQ(os::ioctl(fd, 260, &rect), 0);
  EXPECT_EQ(os::ioctl(fd, 146, &edge), 0);
  EXPECT_EQ(os::ioctl(fd, 261, &empty), 0);
  EXPECT_EQ(os::ioctl(fd, 100, 0), 0);
  EXPECT_EQ(os::ioctl(fd, 144, 0), 0);

  const std::string panel = ReadFile("/devsim/panel.raw");
  ASSERT_EQ(panel.size(), bytes);
  auto black = [&](int x, int y) { return panel[(y * 40 + x) * 2] == 0; };
  int blacks = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool inside = (x >= 2 && x < 6 && y >= 3 && y < 8) || (x >= 38 && y >= 28);
      EXPECT_EQ(black(x, y), inside) << x << "," << y;
      blacks += black(x, y);
    }
  }
  // 4 x 5 = 20 pixels from the first rectangle, and 2 x 2 = 4 from the second, of which only
  // columns 38 and 39 and rows 28 and 29 lie on the panel.
  EXPECT_EQ(blacks, 20 + 4);
  // The log keeps the arguments as passed, before clipping, so 146 still shows a size of 10 by 10.
  EXPECT_EQ(LogLines("eink"), (std::vector<std::string>{"260 2 3 4 5", "146 38 28 10 10 7",
                                                        "261 0 0 -5 10", "100 0", "144 0"}));

  // Request 259 takes no rectangle and shows the whole framebuffer, so the entire panel turns
  // black.
  EXPECT_EQ(os::ioctl(fd, 259, 1), 0);
  EXPECT_EQ(ReadFile("/devsim/panel.raw"), std::string(bytes, '\0'));
  EXPECT_EQ(os::ioctl(fd, 999, 0), -1);
  os::munmap(map, bytes);
  os::close(fd);
}

// Only "reboot" alone is the device's; any other command that names a
// restart tool would go to the host's shell, where it restarts the host, so
// it is refused. Each tool has a stand-in first in the device's PATH that
// notes a run, in case the refusal ever fails.
TEST_F(SimTest, CommandsNamingARestartToolNeverRun) {
  std::error_code error;
  if (std::filesystem::canonical("/bin/sh", error).string().find("busybox") != std::string::npos) {
    GTEST_SKIP() << "a busybox sh would run its own applets, not the stand-ins";
  }
  const char *tools[] = {"reboot",  "poweroff",  "halt",  "shutdown", "init",
                         "telinit", "systemctl", "kexec", "busybox"};
  for (const char *tool : tools) {
    const std::string path = std::string("/bin/") + tool;
    WriteFile(path, "#!/bin/sh\necho " + std::string(tool) + " >>\"$DEVSIM_ROOT/ran\"\n");
    ASSERT_EQ(::chmod(HostPath(path).c_str(), 0755), 0) << tool;
  }
  std::vector<std::string> expected;
  for (const char *tool : tools) {
    const std::string t = tool;
    // Ways a shell can reach a tool by name: with an argument, after a separator, in a
    // substitution, inside quotes, through a pipe, or by a path, the last one with a ".." in it. A
    // filter that looks only at the first word would miss most of them.
    for (const std::string &command :
         {t + " -f", "sync; " + t, "echo $(" + t + ")", "echo `" + t + "`", "a;" + t, "a&&" + t,
          "sh -c '" + t + "'", "x|/no/such/" + t, "update-wf /mnt/updatesd/$(" + t + ").wbf",
          "x;" + Root() + "/bin/../bin/" + t}) {
      EXPECT_EQ(os::system(command.c_str()), -1) << command;
      // A refused command is still logged, with -1 where the exit status would stand.
      expected.push_back("-1\t" + command);
    }
  }
  EXPECT_EQ(ReadFile("/ran"), "");
  // The device's own files of those names are not the host's.
  WriteFile("/mnt/updatesd/reboot", "r");
  // Here the tool's name is only the last part of a device path given to cat, not something to
  // run, so the command must go through.
  const int raw = os::system("cat /mnt/updatesd/reboot /sys/class/misc/reboot-flag/reboot");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  expected.push_back("0\tcat /mnt/updatesd/reboot /sys/class/misc/reboot-flag/reboot");
  EXPECT_EQ(LogLines("commands"), expected);
}

TEST_F(SimTest, CommandsAreLoggedAndEchoesRecorded) {
  const std::string led = "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness";
  struct Case {
    std::string command;
    int status;  // exit status
  } cases[] = {
      {"echo 5 > " + led, 0},
      {"echo 1 > /sys/class/misc/reboot-flag/reboot", 0},
      {"echo 1 > /no/such/folder/file", 1},
      {"reboot", 0},
      {"no-such-command-on-the-device", 127},
      {"exit 3", 3},
      {"cp /mnt/updatesd/in /mnt/updatesd/out", 0},
      {"update-wf /mnt/updatesd/a.wbf /mnt/updatesd/b", 0},
  };
  WriteFile("/mnt/updatesd/in", "x");
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    // The result is a wait status, not the exit code: "exit 3" comes back as 3 * 256 = 768, hence
    // WIFEXITED and WEXITSTATUS.
    const int raw = os::system(c.command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.command;
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.command;
    expected.push_back(std::to_string(c.status) + "\t" + c.command);
  }
  EXPECT_EQ(LogLines("commands"), expected);
  EXPECT_EQ(ReadFile(led), "5\n");
  EXPECT_EQ(ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");
  // The echo into the missing folder is absent: only echoes that reached their file are recorded
  // here, although the command log holds all of them.
  EXPECT_EQ(LogLines("echo"),
            (std::vector<std::string>{led + " 5", "/sys/class/misc/reboot-flag/reboot 1"}));
  EXPECT_EQ(ReadFile("/mnt/updatesd/out"), "x");
  // The reboot command leaves this marker and returns; neither the test nor the host restarts.
  EXPECT_EQ(access(HostPath("/devsim/reboot-requested").c_str(), F_OK), 0);
  EXPECT_EQ(LogLines("update-wf"),
            (std::vector<std::string>{"/mnt/updatesd/a.wbf /mnt/updatesd/b"}));
  // This file sets the exit status of later update-wf commands.
  WriteFile("/devsim/update-wf-status", "2\n");
  EXPECT_EQ(WEXITSTATUS(os::system("update-wf x")), 2);

  EXPECT_EQ(os::sleep(2), 0u);
  os::sync();
  EXPECT_EQ(LogLines("sleep"), std::vector<std::string>{"2"});
  const std::vector<std::string> events = LogLines("events");
  // Eight commands from the table, the extra update-wf, the sleep and the sync make 11. "reboot"
  // is the fourth case, hence index 3.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[3], "system reboot");
  EXPECT_EQ(events[9], "sleep 2");
  EXPECT_EQ(events[10], "sync");
}

TEST_F(SimTest, FormatsAPartitionWindowInsideTheImage) {
  devsim::DeviceOptions o = Options();
  o.sectors = 2 * 1024 * 1024;  // room for a FAT32 partition
  Recreate(o);
  // Partition 2 starts at 32 + 600000 = 600032, directly after partition 1, so a formatter that
  // ran past its window would overwrite "keep".
  PartitionImage({{32, 600000}, {600032, 1000}});
  WriteImage(600032 * 512, "keep");
  EXPECT_EQ(os::system("/sbin/mkdosfs -F 32 /dev/mmcblk0p1"), 0);
  // A FAT32 boot sector carries its type label at byte 82 and its signature at 510. Finding both
  // relative to sector 32, with sector 0 untouched below, shows that the format went to the
  // partition's start and not to the disk's.
  EXPECT_EQ(ReadImage(32 * 512 + 82, 5), "FAT32");
  EXPECT_EQ(ReadImage(32 * 512 + 510, 2), "\x55\xAA");
  EXPECT_EQ(ReadImage(600032 * 512, 4), "keep");
  EXPECT_EQ(ReadImage(0, 2), std::string("\0\0", 2));
  EXPECT_NE(os::system("/sbin/mkdosfs -F 32 /dev/mmcblk0p3"), 0);
}

TEST_F(SimTest, PowerCutEndsTheProcessBeforeTheWrite) {
  WriteFile("/faults", "power-cut-at-write 2\n");
  sim::Restart();
  // The cut ends the process, so the calls run in a child. The parent learns the outcome from the
  // exit status and the files: reaching std::exit(0) would mean that no cut came.
  EXPECT_EXIT(
      {
        const int fd = os::open("/dev/mmcblk0", O_RDWR);
        os::write(fd, "first", 5);
        os::write(fd, "second", 6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(sim::kPowerCutStatus), "");
  // The second write would have continued at byte 5, so a zero there shows that the cut came
  // before any of it landed.
  EXPECT_EQ(ReadImage(0, 6), std::string("first\0", 6));
  EXPECT_EQ(ReadFile("/devsim/power-cut"), "2\n");
}

TEST_F(SimTest, CorruptReadBackOfOneWrite) {
  WriteFile("/faults", "corrupt-readback-of-write 2\n");
  sim::Restart();
  const int fd = os::open("/dev/mmcblk0", O_RDWR);
  char buf[4] = {0};
  for (int write = 1; write <= 3; ++write) {
    const int64_t at = write * 512;
    os::lseek(fd, at, SEEK_SET);
    ASSERT_EQ(os::write(fd, "abcd", 4), 4);
    os::lseek(fd, at, SEEK_SET);
    ASSERT_EQ(os::read(fd, buf, 4), 4);
    // The corrupted read returns the first byte with its bits inverted, 0x61 as 0x9E, and the
    // others unchanged. The cast is needed because ~'a' is an int.
    EXPECT_EQ(buf[0], write == 2 ? static_cast<char>(~'a') : 'a') << write;
    EXPECT_EQ(std::string(buf + 1, 3), "bcd");
  }
  os::close(fd);
  // Only the read was corrupted, never the medium.
  for (int write = 1; write <= 3; ++write) EXPECT_EQ(ReadImage(write * 512, 4), "abcd");
}

TEST_F(SimTest, ARefusedWriteFailsWithEIOAndWritesNothing) {
  WriteImage(512, "old!");
  WriteFile("/faults", "refuse-write 2\n");
  sim::Restart();
  const int fd = os::open("/dev/mmcblk0", O_RDWR);
  EXPECT_EQ(os::pwrite(fd, "abcd", 4, 0), 4);
  EXPECT_EQ(os::pwrite(fd, "abcd", 4, 512), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(os::pwrite(fd, "abcd", 4, 1024), 4);
  char buf[4] = {0};
  EXPECT_EQ(os::pread(fd, buf, 4, 512), 4);
  EXPECT_EQ(std::string(buf, 4), "old!");
  // The refused write keeps its number in the count, so the one after it is the third.
  EXPECT_EQ(sim::DeviceWrites(), 3);
  os::close(fd);
  EXPECT_EQ(ReadImage(0, 4), "abcd");
  EXPECT_EQ(ReadImage(512, 4), "old!");
}

TEST_F(SimTest, FailedOpensOfOneDevicePath) {
  PartitionImage({{2048, 8}, {4096, 8}});
  WriteFile("/faults", "fail-open /dev/mmcblk0p2\n");
  // PartitionImage has already restarted the device, but before the fault file existed; this
  // second restart makes the plan take effect. Partition 1 stays usable, which shows that the
  // fault is tied to one path.
  sim::Restart();
  EXPECT_EQ(os::open("/dev/mmcblk0p2", O_RDWR), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(os::fopen("/dev/mmcblk0p2", "r"), nullptr);
  EXPECT_EQ(os::access("/dev/mmcblk0p2", F_OK), -1);
  EXPECT_EQ(errno, EIO);
  const int p1 = os::open("/dev/mmcblk0p1", O_RDWR);
  EXPECT_GE(p1, 0);
  os::close(p1);
}

// A write-protected card: every file under it opens for reading only.
TEST_F(SimTest, WriteProtectedCardOpensForReadingOnly) {
  WriteFile("/mnt/updatesd/update.pkg", "pkg");
  // Shares the card's path as a plain text prefix without being under it, so the protection must
  // match whole path components.
  WriteFile("/mnt/updatesdx", "not on the card");
  WriteFile("/faults", "write-protected /mnt/updatesd\n");
  sim::Restart();
  // Each of these modes asks for writing, "r+" and "rb+" included although they begin with r.
  for (const char *mode : {"r+", "w", "a", "rb+"}) {
    errno = 0;
    EXPECT_EQ(os::fopen("/mnt/updatesd/update.pkg", mode), nullptr) << mode;
    EXPECT_EQ(errno, EROFS) << mode;
  }
  EXPECT_EQ(os::open("/mnt/updatesd/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  FILE *f = os::fopen("/mnt/updatesd/update.pkg", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const int fd = os::open("/mnt/updatesd/update.pkg", O_RDONLY);
  EXPECT_GE(fd, 0);
  os::close(fd);
  f = os::fopen("/mnt/updatesdx", "r+");  // beside the card, not on it
  ASSERT_NE(f, nullptr);
  fclose(f);
}

}  // namespace
