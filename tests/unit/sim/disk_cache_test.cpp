// The simulated disk's volatile cache, through the platform's calls: what
// reaches the medium (the image) when, and what a power cut leaves of it.
// The store of its pages: cache_store_test.cpp; the plan's words:
// fault_plan_test.cpp.
#include "sim/disk_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/device_paths.h"
#include "platform/os.h"
#include "sim/fault_plan.h"
#include "sim/sim.h"
#include "tests/unit/common/sim_fixture.h"

namespace {

// Builds a 512-byte boot sector with one table entry, which begins at offset 446. Only the entry's
// start sector (+8) and sector count (+12) are filled in, both 32-bit little-endian; its other
// bytes, the type among them, stay zero. Mbr(2048, 64) describes a partition that begins at byte
// 2048 * 512 = 1048576 and is 32 KiB long.
std::string Mbr(uint32_t start, uint32_t count) {
  std::string mbr(512, '\0');
  for (int b = 0; b < 4; ++b) {
    // The cast keeps the low eight bits of each shift: a start of 2048 (0x800) is stored as 00 08
    // 00 00 at offsets 454 to 457.
    mbr[446 + 8 + b] = static_cast<char>(start >> (8 * b));
    mbr[446 + 12 + b] = static_cast<char>(count >> (8 * b));
  }
  // 55 AA in the last two bytes is what marks the sector as holding a partition table.
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  return mbr;
}

class DiskCacheTest : public SimDeviceTest {
 protected:
  // 16384 sectors of 512 bytes leave room for the highest offset used here, the write at 4 MiB. A
  // test that writes further out needs a larger disk.
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = 16384;  // 8 MiB
    o.withInfo = false;
    o.panelWidth = 8;
    o.panelHeight = 8;
    return o;
  }

  // The restart is what puts the plan into force, so the file has to be written first. A restart
  // also writes dirty pages back and takes up the partition table, so a test puts its Mbr on the
  // image before it calls this and opens its descriptors afterwards.
  void Plan(const std::string &faults) {
    WriteFile("/faults", faults);
    sim::Restart();
  }

  int OpenDisk() {
    const int fd = os::open(kDiskDevice, O_RDWR);
    // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value. After a failed open the test goes on with a negative descriptor.
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Reads through the node and so through its cached pages, whereas ReadImage looks at the medium;
  // most checks below compare the two. A short read fails the expectation but still returns n
  // bytes, padded with zeros. The descriptor's position is neither used nor moved.
  std::string Read(int fd, int64_t at, size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(os::pread(fd, &out[0], n, at), static_cast<long>(n));
    return out;
  }
};

TEST_F(DiskCacheTest, WritesReachTheMediumOnlyWhenFlushed) {
  const int fd = OpenDisk();
  const int other = OpenDisk();
  ASSERT_EQ(os::pwrite(fd, "data", 4, 5000), 4);
  EXPECT_EQ(ReadImage(5000, 4), std::string(4, '\0'));
  EXPECT_EQ(Read(other, 5000, 4), "data");  // same node, same pages
  // Dirty data is counted in whole pages, so four changed bytes make one full page dirty.
  EXPECT_EQ(sim::CacheDirtyBytes(), sim::kCachePageBytes);
  ASSERT_EQ(os::fdatasync(fd), 0);
  EXPECT_EQ(ReadImage(5000, 4), "data");
  EXPECT_EQ(sim::CacheDirtyBytes(), 0u);

  // sync flushes too; a close that is not the last does not.
  ASSERT_EQ(os::pwrite(fd, "more", 4, 9000), 4);
  // `other` still has the disk open, so this close flushes nothing and "more" waits for the sync.
  os::close(fd);
  EXPECT_EQ(ReadImage(9000, 4), std::string(4, '\0'));
  os::sync();
  EXPECT_EQ(ReadImage(9000, 4), "more");
  os::close(other);
}

// Each case writes one byte through the disk's node, closes the disk and then the partition, and
// looks at the medium after each close. Where the plan names a holder, even the last close leaves
// the byte in the cache, and only the restart brings it out.
TEST_F(DiskCacheTest, TheLastCloseFlushesUnlessAnotherOpenerHoldsTheDisk) {
  struct Case {
    const char *plan;
    bool flushedByClose;
  } cases[] = {
      {"", true},
      {"held-open /dev/mmcblk0\n", false},
      {"held-open /dev/mmcblk0p1\n", false},  // a partition holds the disk
      {"held-open /dev/mmcblk0p2\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plan);
    // The table must be on the image before Plan restarts the device, or /dev/mmcblk0p1 would not
    // exist. It has one entry only, yet a plan that names p2 as the holder still counts as an
    // opener of the disk.
    WriteImage(0, Mbr(2048, 64));
    Plan(c.plan);
    const int disk = OpenDisk();
    ASSERT_EQ(os::pwrite(disk, "x", 1, 100000), 1);
    // An open partition keeps the disk open as well.
    const int part = os::open("/dev/mmcblk0p1", O_RDONLY);
    // Opened for reading only, and still enough to keep the close of the disk from being the last
    // one.
    ASSERT_GE(part, 0);
    os::close(disk);
    EXPECT_EQ(ReadImage(100000, 1), std::string(1, '\0'));
    os::close(part);
    EXPECT_EQ(ReadImage(100000, 1), c.flushedByClose ? "x" : std::string(1, '\0'));
    sim::Restart();  // an orderly end writes everything back
    EXPECT_EQ(ReadImage(100000, 1), "x");
    // The cases share one image, so the byte is cleared again; otherwise the next case would find
    // "x" before anything was flushed.
    WriteImage(100000, std::string(1, '\0'));
  }
}

// Byte 0 of the partition is byte 2048 * 512 of the disk, so the same place on the medium is
// reachable through two nodes. Each node caches it separately, and a flush of one leaves the
// other's dirty pages alone.
TEST_F(DiskCacheTest, EachNodeHasPagesOfItsOwn) {
  WriteImage(0, Mbr(2048, 64));
  Plan("held-open /dev/mmcblk0\n");
  const int disk = OpenDisk();
  const int part = os::open("/dev/mmcblk0p1", O_RDWR);
  ASSERT_GE(part, 0);
  ASSERT_EQ(os::pwrite(part, "part", 4, 0), 4);
  // Overwrites the first four bytes of the boot sector, well clear of the table at offset 446.
  ASSERT_EQ(os::pwrite(disk, "disk", 4, 0), 4);
  // The disk's node does not see the partition's unflushed pages.
  EXPECT_EQ(Read(disk, 2048 * 512, 4), std::string(4, '\0'));
  // Flushes the disk's own pages only: the partition's first bytes are still zero on the medium
  // until its own descriptor is synced.
  ASSERT_EQ(os::fsync(disk), 0);
  EXPECT_EQ(ReadImage(0, 4), "disk");
  EXPECT_EQ(ReadImage(2048 * 512, 4), std::string(4, '\0'));
  ASSERT_EQ(os::fsync(part), 0);
  EXPECT_EQ(ReadImage(2048 * 512, 4), "part");
  os::close(part);
  os::close(disk);
}

// The plan's holder has the whole disk open, not a partition, so it does not make the re-read fail
// as busy.
TEST_F(DiskCacheTest, ReReadingTheTableFlushesTheDisk) {
  Plan("held-open /dev/mmcblk0\n");
  const int disk = OpenDisk();
  const std::string mbr = Mbr(2048, 64);
  ASSERT_EQ(os::pwrite(disk, mbr.data(), mbr.size(), 0), 512);
  // Lies 4 MiB away from the table, so finding it on the medium after the ioctl shows that the
  // re-read flushes the disk's other dirty pages too, not just sector 0.
  ASSERT_EQ(os::pwrite(disk, "tail", 4, 4 * 1024 * 1024), 4);
  EXPECT_EQ(ReadImage(510, 2), std::string(2, '\0'));
  ASSERT_EQ(os::ioctl(disk, kBlkRrPart, 0), 0);
  EXPECT_EQ(ReadImage(510, 2), "\x55\xAA");
  EXPECT_EQ(ReadImage(4 * 1024 * 1024, 4), "tail");
  // One line per partition: number, start sector, sector count.
  EXPECT_EQ(ReadFile("/devsim/partitions"), "1 2048 64\n");
  os::close(disk);
}

// Two pages written, then the power fails at the third write.
void WriteTwoPagesThenCut() {
  // Runs in the child process of EXPECT_EXIT, so results are left unchecked here: the parent
  // judges the exit status and the files left behind. The offsets are 64 KiB apart, which puts
  // each write on a page of its own and lets a cut keep one and lose another.
  const int fd = os::open(kDiskDevice, O_RDWR);
  os::pwrite(fd, "first", 5, 0);
  os::pwrite(fd, "second", 6, 65536);
  os::pwrite(fd, "never", 5, 131072);
  // Reached only if the power did not fail. Status 0 then differs from kPowerCutStatus and fails
  // the parent's expectation.
  std::exit(0);
}

// The two completed writes are still in the cache when the power fails, and the model decides
// their fate: "lost" drops both, "kept" lets both reach the medium, and a plan without a model
// behaves like "kept". The third write is cut before it happens, so it leaves nothing under any of
// them.
TEST_F(DiskCacheTest, APowerCutLosesUnflushedWritesByTheModel) {
  struct Case {
    const char *model;
    std::pair<bool, bool> kept;  // first, second
  } cases[] = {
      {"", {true, true}},
      {"power-cut-cache kept\n", {true, true}},
      {"power-cut-cache lost\n", {false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    // Clears what the previous case may have left on the medium, so that text found later can only
    // come from this run.
    WriteImage(0, std::string(5, '\0'));
    WriteImage(65536, std::string(6, '\0'));
    Plan(std::string("power-cut-at-write 3\n") + c.model);
    EXPECT_EXIT(WriteTwoPagesThenCut(), ::testing::ExitedWithCode(sim::kPowerCutStatus), "");
    EXPECT_EQ(ReadImage(0, 5), c.kept.first ? "first" : std::string(5, '\0'));
    EXPECT_EQ(ReadImage(65536, 6), c.kept.second ? "second" : std::string(6, '\0'));
    EXPECT_EQ(ReadImage(131072, 5), std::string(5, '\0'));
    // The record holds the number of the write at which the power failed.
    EXPECT_EQ(ReadFile("/devsim/power-cut"), "3\n");
  }
}

// Each run is noted as two digits, first page then second: "10" means that the first survived and
// the second was lost. Seed 1 is used at both ends of the list, so the first and last outcomes
// must agree.
TEST_F(DiskCacheTest, ASeededCutKeepsTheSameChoiceForTheSameSeed) {
  std::vector<std::string> outcomes;
  for (const char *seed : {"1", "2", "3", "4", "5", "6", "1"}) {
    WriteImage(0, std::string(5, '\0'));
    WriteImage(65536, std::string(6, '\0'));
    Plan(std::string("power-cut-at-write 3\npower-cut-cache seeded ") + seed + "\n");
    EXPECT_EXIT(WriteTwoPagesThenCut(), ::testing::ExitedWithCode(sim::kPowerCutStatus), "");
    // One letter is enough, since both places were zeroed before the run.
    outcomes.push_back(std::string(ReadImage(0, 1) == "f" ? "1" : "0") +
                       (ReadImage(65536, 1) == "s" ? "1" : "0"));
  }
  EXPECT_EQ(outcomes.front(), outcomes.back());
  // Six seeds choose more than one subset.
  std::vector<std::string> distinct(outcomes.begin(), outcomes.end() - 1);
  // std::unique drops only neighbouring duplicates, so the outcomes are sorted first. The repeated
  // seed 1 was left out above. With "10", "01", "10" the sort gives "01", "10", "10" and unique
  // leaves two. The check depends on how seeds map to choices: a different generator could give
  // all six seeds the same subset.
  std::sort(distinct.begin(), distinct.end());
  EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 1);
}

// Flush 1 completes and puts "kept" on the medium. The power fails before flush 2 does any work,
// so "lost" is still only in the cache, and the "lost" model discards it.
TEST_F(DiskCacheTest, APowerCutAtAFlushComesBeforeIt) {
  Plan("power-cut-at-flush 2\npower-cut-cache lost\n");
  EXPECT_EXIT(
      {
        const int fd = os::open(kDiskDevice, O_RDWR);
        os::pwrite(fd, "kept", 4, 0);
        os::fdatasync(fd);  // flush 1
        os::pwrite(fd, "lost", 4, 65536);
        os::fdatasync(fd);  // flush 2: the power fails first
        std::exit(0);
      },
      ::testing::ExitedWithCode(sim::kPowerCutStatus), "");
  EXPECT_EQ(ReadImage(0, 4), "kept");
  EXPECT_EQ(ReadImage(65536, 4), std::string(4, '\0'));
  // A cut at a flush is recorded with the word "flush"; a cut at a write leaves the bare number.
  EXPECT_EQ(ReadFile("/devsim/power-cut"), "flush 2\n");
}

TEST_F(DiskCacheTest, ADiskThatIgnoresFsyncFlushesOnlyAtSyncAndClose) {
  Plan("fsync-does-nothing\n");
  const int fd = OpenDisk();
  ASSERT_EQ(os::pwrite(fd, "data", 4, 0), 4);
  // Both calls report success although nothing reaches the medium, so the caller can't tell from
  // the result.
  EXPECT_EQ(os::fsync(fd), 0);
  EXPECT_EQ(os::fdatasync(fd), 0);
  EXPECT_EQ(ReadImage(0, 4), std::string(4, '\0'));
  os::close(fd);
  EXPECT_EQ(ReadImage(0, 4), "data");
}

// Write 2 is the 8 KiB block. Its first byte arrives inverted on the medium ('m' is 0x6D, so
// 0x92), while the cached copy stays right. A check of written data therefore has to drop the
// cached pages before it reads back.
TEST_F(DiskCacheTest, AMediumThatCorruptsAWriteShowsOnlyWhenReadFromTheMedium) {
  Plan("medium-corrupts-write 2\n");
  const int fd = OpenDisk();
  const std::string block(8192, 'm');
  ASSERT_EQ(os::pwrite(fd, "good", 4, 0), 4);
  ASSERT_EQ(os::pwrite(fd, block.data(), block.size(), 8192), 8192);
  // The pages must be clean before they can be dropped further down, since a drop leaves dirty
  // pages in place.
  ASSERT_EQ(os::fdatasync(fd), 0);
  EXPECT_EQ(ReadImage(8192, 2), std::string(1, static_cast<char>(~'m')) + "m");
  EXPECT_EQ(Read(fd, 8192, 2), "mm");  // the cache still holds it right

  // Dropping a range that covers the page only in part keeps it.
  EXPECT_EQ(os::posix_fadvise(fd, 8193, 8191, POSIX_FADV_DONTNEED), 0);
  EXPECT_EQ(Read(fd, 8192, 1), "m");
  // The range now starts on byte 8192 and covers the page whole, so the next read has to fetch it
  // from the medium and meets the inverted byte.
  EXPECT_EQ(os::posix_fadvise(fd, 8192, 8192, POSIX_FADV_DONTNEED), 0);
  EXPECT_EQ(Read(fd, 8192, 2), std::string(1, static_cast<char>(~'m')) + "m");
  EXPECT_EQ(Read(fd, 0, 4), "good");
  os::close(fd);
}

TEST_F(DiskCacheTest, DroppingTheCacheKeepsDirtyPages) {
  const int fd = OpenDisk();
  ASSERT_EQ(os::pwrite(fd, "dirty", 5, 4096), 5);
  EXPECT_EQ(os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);  // 0: to the end
  EXPECT_EQ(Read(fd, 4096, 5), "dirty");
  // The drop did not write the page out either: the data is still in the cache alone until the
  // close.
  EXPECT_EQ(ReadImage(4096, 5), std::string(5, '\0'));
  os::close(fd);
  EXPECT_EQ(ReadImage(4096, 5), "dirty");
}

// A write that covers a page in part takes the medium's bytes around it as
// the medium holds them then, although the cache read them ahead before:
// after its own write-back, and after a command of the shell that wrote the
// image itself.
TEST_F(DiskCacheTest, APartWrittenPageTakesWhatTheMediumHoldsNow) {
  WriteFile("/bin/poke",
            "#!/bin/sh\nprintf new! | dd of=\"$1\" bs=1 seek=4196 conv=notrunc status=none\n");
  ASSERT_EQ(RunCommand("chmod 755 " + HostPath("/bin/poke")).status, 0);
  const struct {
    const char *how;
    bool byShell;
  } kChanges[] = {{"written back", false}, {"by a command", true}};
  for (const auto &c : kChanges) {
    SCOPED_TRACE(c.how);
    WriteImage(4196, "old!");
    sim::Restart();
    const int fd = OpenDisk();
    ASSERT_EQ(os::pwrite(fd, "a", 1, 0), 1);  // reads the medium ahead, past page 1
    if (c.byShell) {
      ASSERT_EQ(os::system("poke /dev/mmcblk0"), 0);
    } else {
      ASSERT_EQ(os::pwrite(fd, "new!", 4, 4196), 4);
      ASSERT_EQ(os::fdatasync(fd), 0);
    }
    ASSERT_EQ(ReadImage(4196, 4), "new!");
    ASSERT_EQ(os::pwrite(fd, "b", 1, 4096), 1);  // page 1 in part
    EXPECT_EQ(Read(fd, 4196, 4), "new!");
    os::close(fd);
    EXPECT_EQ(ReadImage(4196, 4), "new!");
  }
}

// Both kinds of write are counted. The pwrite does not move the descriptor, so the write after it
// also lands at offset 0 and "b" replaces "a". The fsync is the one flush counted; the write-back
// at the end of the process is not.
TEST_F(DiskCacheTest, AnOrderlyEndRecordsTheCounts) {
  EXPECT_EXIT(
      {
        const int fd = os::open(kDiskDevice, O_RDWR);
        os::pwrite(fd, "a", 1, 0);
        os::write(fd, "b", 1);
        os::fsync(fd);
        std::exit(0);  // no close: the kernel writes the pages back anyway
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadImage(0, 1), "b");
  EXPECT_EQ(ReadFile("/devsim/counts"), "writes 2\nflushes 1\n");
}

// Read errors and a pulled card, as the reads of the disk, of a card file's
// descriptor and of its stream meet them. Each step: d a read of the disk, f
// a read of a.bin's descriptor, s a read of a.bin's stream, o an open and a
// an access of b.bin; each result "." or "E" (failed with EIO). A stream's
// read of its buffer's size (BUFSIZ) is one read of the file.
TEST_F(DiskCacheTest, ReadErrorsAndAPulledCardFailTheReadsThePlanNames) {
  // One character of results per step. In "card-removed 3" with "fsdfsoad", f and s are card reads
  // 1 and 2, d is a disk read and not counted, and the next f is read 3, which fails; from there
  // s, o and a fail as well, while the last d succeeds. Opens and accesses are not counted as
  // reads. A read that fails by read-error still counts towards the pull, as the last case shows.
  const struct {
    const char *plan;
    const char *steps;
    const char *results;
  } kCases[] = {
      {"read-error /dev/mmcblk0 2\n", "dddfs", ".E..."},
      {"read-error /dev/mmcblk0 1\nread-error /dev/mmcblk0 3\n", "dddd", "E.E."},
      {"read-error /dev/mmcblk0p2 1\n", "dd", ".."},
      // A file's descriptor and stream count as reads of the one path.
      {"read-error /mnt/updatesd/a.bin 2\n", "sssd", ".E.."},
      {"read-error /mnt/updatesd/a.bin 2\n", "fsfo", ".E.."},
      {"read-error /mnt/updatesd/b.bin 1\n", "fsao", "...."},
      // Pulled at the card's third read: the disk still reads.
      {"card-removed 3\n", "fsdfsoad", "...EEEE."},
      {"card-removed 1\n", "oasoad", "..EEE."},
      {"card-removed 2\nread-error /mnt/updatesd/a.bin 1\n", "ffso", "EEEE"},
  };
  // Long enough that the few stream reads in a case stay clear of the end of the file, where a
  // short count would not be an error.
  const std::string content(256 * 1024, 'x');
  std::vector<char> big(BUFSIZ);
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.plan) + c.steps);
    WriteFile("/mnt/updatesd/a.bin", content);
    WriteFile("/mnt/updatesd/b.bin", content);
    Plan(c.plan);
    const int disk = OpenDisk();
    const int file = os::open("/mnt/updatesd/a.bin", O_RDONLY);
    FILE *stream = os::fopen("/mnt/updatesd/a.bin", "r");
    ASSERT_GE(file, 0);
    ASSERT_NE(stream, nullptr);
    std::string results;
    for (const char *step = c.steps; *step != '\0'; ++step) {
      char buf[4];
      // Cleared before each step, so that a failure which sets no EIO shows as "?" instead of
      // passing on an earlier step's value.
      errno = 0;
      bool done = false;
      switch (*step) {
        case 'd':
          // Reads the same bytes each time, and planned errors still hit the later ones: they
          // count calls, whether or not the page is already cached.
          done = os::pread(disk, buf, sizeof buf, 0) == 4;
          break;
        case 'f':
          done = os::read(file, buf, sizeof buf) == 4;
          break;
        case 's':
          done = std::fread(big.data(), 1, big.size(), stream) == big.size();
          // A stream reports failure through its error flag, so that is turned into an errno here.
          // A short read at the end of the file gives 0 and hence "?".
          if (!done) errno = std::ferror(stream) ? EIO : 0;
          break;
        case 'o': {
          const int fd = os::open("/mnt/updatesd/b.bin", O_RDONLY);
          done = fd >= 0;
          if (done) os::close(fd);
          break;
        }
        case 'a':
          done = os::access("/mnt/updatesd/b.bin", F_OK) == 0;
          break;
      }
      results += done ? '.' : errno == EIO ? 'E' : '?';
      // The error flag stays set until cleared and would make a later short read look like EIO.
      std::clearerr(stream);
    }
    EXPECT_EQ(results, c.results);
    std::fclose(stream);
    os::close(file);
    os::close(disk);
  }
}

// reopen-differs: the first open of the file of a power-on reads its bytes,
// every later one (a stream, a descriptor, a command line that names it)
// reads them inverted; the card's file itself stays as it was, and another
// file is not touched.
TEST_F(DiskCacheTest, AReopenedFileReadsOtherBytes) {
  WriteFile("/mnt/updatesd/w.bin", "AB");
  WriteFile("/mnt/updatesd/x.bin", "XY");
  WriteFile("/bin/show", "#!/bin/sh\ncat \"$1\" > \"$(dirname \"$0\")/../log/shown\"\n");
  ASSERT_EQ(RunCommand("chmod 755 " + HostPath("/bin/show")).status, 0);
  Plan("reopen-differs /mnt/updatesd/w.bin\n");
  const std::string inverted = {static_cast<char>(~'A'), static_cast<char>(~'B')};
  auto streamed = [](const char *path) {
    std::string got(8, '\0');
    FILE *f = os::fopen(path, "r");
    if (f == nullptr) return std::string("(not opened)");
    got.resize(std::fread(&got[0], 1, got.size(), f));
    std::fclose(f);
    return got;
  };
  for (int power = 0; power < 2; ++power) {
    SCOPED_TRACE(power);
    EXPECT_EQ(streamed("/mnt/updatesd/w.bin"), "AB");
    EXPECT_EQ(streamed("/mnt/updatesd/w.bin"), inverted);
    const int fd = os::open("/mnt/updatesd/w.bin", O_RDONLY);
    char buf[2] = {};
    EXPECT_EQ(os::read(fd, buf, 2), 2);
    os::close(fd);
    EXPECT_EQ(std::string(buf, 2), inverted);
    EXPECT_EQ(os::system("show /mnt/updatesd/w.bin"), 0);
    EXPECT_EQ(ReadFile("/log/shown"), inverted);
    EXPECT_EQ(streamed("/mnt/updatesd/x.bin"), "XY");
    EXPECT_EQ(streamed("/mnt/updatesd/x.bin"), "XY");
    EXPECT_EQ(ReadFile("/mnt/updatesd/w.bin"), "AB");
    sim::Restart();
  }
}

// Many writes of every size and place, flushes and drops, against a model
// of what the node and the medium must hold: the cache's runs of pages, the
// reuse of their room and the write-backs lose or misplace no byte.
TEST_F(DiskCacheTest, ManyWritesFlushesAndDropsKeepEveryByteWhereItBelongs) {
  // `view` is what the node must return, `medium` what the image must hold, and `dirty` has one
  // flag per page of the span. A flush copies view to medium, a write changes view and dirty, and
  // a drop changes none of the three.
  const int fd = OpenDisk();
  // Page numbers below are counted from base, which works only while base is a multiple of the
  // page size.
  const int64_t base = 1 << 20;
  const size_t span = 256 * 1024;
  std::string view = ReadImage(base, span);  // what reads through the node give
  std::string medium = view;                 // what the image holds
  std::vector<bool> dirty(span / sim::kCachePageBytes, false);
  // The fixed seed makes a failing operation number repeatable.
  std::mt19937 random(7);
  // Gives 0 to n - 1; n must not be zero.
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int op = 0; op < 3000; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const size_t at = below(span);
    // Every seventh operation may cover up to 40000 bytes, the rest up to 3000. The length is cut
    // at the end of the span: at = 262000 leaves 144 bytes. It is never 0, because `at` is below
    // span.
    const size_t n = std::min(span - at, 1 + below(op % 7 == 0 ? 40000 : 3000));
    // 0 flushes, 1 drops, 2 reads, and the remaining five values of eight write.
    switch (below(8)) {
      case 0:
        ASSERT_EQ(os::fdatasync(fd), 0);
        medium = view;
        std::fill(dirty.begin(), dirty.end(), false);
        break;
      case 1:
        ASSERT_EQ(os::posix_fadvise(fd, base + static_cast<int64_t>(at), static_cast<int64_t>(n),
                                    POSIX_FADV_DONTNEED),
                  0);
        break;
      case 2:
        ASSERT_EQ(Read(fd, base + static_cast<int64_t>(at), n), view.substr(at, n));
        break;
      default: {
        std::string bytes(n, '\0');
        for (char &b : bytes) b = static_cast<char>(random());
        ASSERT_EQ(os::pwrite(fd, bytes.data(), n, base + static_cast<int64_t>(at)),
                  static_cast<long>(n));
        view.replace(at, n, bytes);
        // The last byte written is at + n - 1. Without the -1, a write that ends exactly on a page
        // boundary would mark the following page, and at the end of the span it would index past
        // the vector.
        for (size_t p = at / sim::kCachePageBytes; p <= (at + n - 1) / sim::kCachePageBytes; ++p) {
          dirty[p] = true;
        }
      }
    }
    ASSERT_EQ(sim::CacheDirtyBytes(),
              std::count(dirty.begin(), dirty.end(), true) * uint64_t{sim::kCachePageBytes});
    if (op % 50 == 0) {
      // Compared inside ASSERT_TRUE, which keeps 256 KiB of binary data out of a failure message.
      ASSERT_TRUE(ReadImage(base, span) == medium);
    }
  }
  ASSERT_EQ(os::fdatasync(fd), 0);
  EXPECT_TRUE(ReadImage(base, span) == view);
  EXPECT_TRUE(Read(fd, base, span) == view);
  os::close(fd);
}

TEST_F(DiskCacheTest, APlanWithAMistakeKeepsTheDeviceFromStarting) {
  // The restart inside Plan ends the process, so it has to run in the child of EXPECT_EXIT. The
  // pattern is matched against standard error, and its first ".*" takes in the host path in front
  // of /faults.
  EXPECT_EXIT(Plan("held-open /dev/mmcblk0\npower-cut-cache Lost\n"),
              ::testing::ExitedWithCode(sim::kBadFaultPlanStatus),
              "fault plan .*/faults, line 2: 'Lost' is no cache model .*does not start");
}

}  // namespace
