/*
 * Runs MBR against a simulated device and checks the step from several sides: its return value,
 * the exact text on stdout, the device's logs of commands, events and sleeps, and the disk image
 * it leaves. Every run goes through Step, which hands the sector count over in the global
 * g_mmcblk, so the count given there must fit the device being simulated unless a test wants a
 * mismatch. Image checks use host tools on the simulated disk, sfdisk for the table and fsck.fat
 * for partition 1.
 */
#include "updater/mbr_step.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/device_paths.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/partition/partition_test_util.h"

namespace {

// Compared byte for byte with both the printed text and the command log, so any change to the
// command's spelling shows in each.
const char kFormat[] = "/sbin/mkdosfs -F 32 /dev/mmcblk0p1";
const char kSetLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";

class MbrStepTest : public SimDeviceTest {
 protected:
  struct Result {
    int value;
    std::string out;
  };

  // The first flush keeps earlier buffered text out of the capture; the second pushes out a last
  // line that has no line end, such as " success!".
  Result Step(int factoryMode, int sectors) {
    g_mmcblk = sectors;
    fflush(stdout);
    testing::internal::CaptureStdout();
    Result r;
    r.value = MBR(factoryMode);
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  // fsck.fat's verdict on partition 1 of the 1 GiB layout, copied out of the image.
  partition_test::HostResult CheckPartition1() {
    const std::string copy = Root() + "/../p1.img";
    // Start and length hold for 2097152 sectors alone: byte 16384 onwards, 444579840 bytes.
    // Another device size needs other numbers.
    if (!partition_test::ExtractRange(HostPath(kDiskDevice), 32ull * 512, 868320ull * 512, copy)) {
      return {};
    }
    // With -n fsck.fat changes nothing, so the status describes the file system as the step left
    // it.
    const partition_test::HostResult r = partition_test::Host("fsck.fat -n -v '" + copy + "'");
    unlink(copy.c_str());
    return r;
  }
};

TEST_F(MbrStepTest, NormalModeWithoutFlagOnlyRepartitions) {
  devsim::DeviceOptions o;
  o.sectors = 7744512;
  Recreate(o);
  const Result r = Step(0, 7744512);
  EXPECT_EQ(r.value, 1);
  // The vector's own line has no line end; the tool's first line follows on it.
  EXPECT_EQ(r.out, std::string("mbr -f /dev/mmcblk0 -s 7744512 -w") + kSetLines);
  EXPECT_EQ(LogLines("commands"), std::vector<std::string>{});
  EXPECT_EQ(LogLines("events"),
            (std::vector<std::string>{"sync", "blkrrpart 0", "sleep 1", "sync", "sleep 1"}));
  std::string dump;
  const auto parts = partition_test::SfdiskPartitions(HostPath(kDiskDevice), &dump);
  ASSERT_EQ(parts.size(), 4u) << dump;
  // Partition 1 absorbs the difference in card size: 7744512 - 6515680 and 2097152 - 868320 both
  // leave 1228832 sectors for the rest.
  EXPECT_EQ(parts[0].size, 6515680u);
}

struct FormatCase {
  const char *name;
  int factoryMode;
  bool flagPresent;
  const char *flagContent;
  bool formats;
};

// The flag counts by its presence, since an empty file formats as well as one with text, and
// factory mode is any non-zero value, here 1 and 2.
const FormatCase kFormatCases[] = {
    {"NormalNoFlag", 0, false, "", false},
    {"NormalEmptyFlag", 0, true, "", true},
    {"NormalFlagWithText", 0, true, "yes please\n", true},
    {"FactoryNoFlag", 2, false, "", true},
    {"FactoryWithFlag", 1, true, "", true},
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class MbrFormatTest : public MbrStepTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(MbrFormatTest, FormatsInFactoryModeOrOnRequest) {
  const FormatCase &c = GetParam();
  if (c.flagPresent) WriteFile(kFormatFlagFile, c.flagContent);
  const Result r = Step(c.factoryMode, 2097152);
  EXPECT_EQ(r.value, 1);
  const std::string head = std::string("mbr -f /dev/mmcblk0 -s 2097152 -w") + kSetLines;
  if (c.formats) {
    EXPECT_EQ(r.out, head + kFormat + " success!");
    // The log puts the exit status before the tab, so "0" also shows that mkdosfs succeeded.
    EXPECT_EQ(LogLines("commands"), std::vector<std::string>{std::string("0\t") + kFormat});
  } else {
    EXPECT_EQ(r.out, head);
    EXPECT_EQ(LogLines("commands"), std::vector<std::string>{});
  }
  // The request stays on the card.
  EXPECT_EQ(access(HostPath(kFormatFlagFile).c_str(), F_OK) == 0, c.flagPresent);
  if (c.flagPresent) {
    EXPECT_EQ(ReadFile(kFormatFlagFile), c.flagContent);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MbrFormatTest, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(MbrStepTest, FactoryModeLeavesACleanFat32OnPartition1) {
  Step(1, 2097152);
  // Formatting comes after both waits, on the table the kernel re-read.
  EXPECT_EQ(LogLines("events"),
            (std::vector<std::string>{"sync", "blkrrpart 0", "sleep 1", "sync", "sleep 1",
                                      std::string("system ") + kFormat}));
  const partition_test::HostResult fsck = CheckPartition1();
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_NE(fsck.out.find("32 bit entries"), std::string::npos) << fsck.out;
  std::string dump;
  EXPECT_EQ(partition_test::SfdiskPartitions(HostPath(kDiskDevice), &dump).size(), 4u) << dump;
}

TEST_F(MbrStepTest, ZeroSectorCountStillFormats) {
  // A table from an earlier run; this run cannot read the size.
  Step(0, 2097152);
  // Kept to show that a run with size 0 leaves sector 0 untouched, which is why partition 1 still
  // exists to be formatted.
  const std::string table = ReadImage(0, 512);
  const Result r = Step(1, 0);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.out,
            std::string("mbr -f /dev/mmcblk0 -s 0 -wsd size is error\n") + kFormat + " success!");
  EXPECT_EQ(ReadImage(0, 512), table);
  const partition_test::HostResult fsck = CheckPartition1();
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(MbrStepTest, FormatThatRunsAndFailsCountsAsRun) {
  // No table on a fresh device, so no partition 1: mkdosfs ends with status 1.
  const Result r = Step(1, 0);
  EXPECT_EQ(r.out,
            std::string("mbr -f /dev/mmcblk0 -s 0 -wsd size is error\n") + kFormat + " success!");
  // Status 1 is in the log while the printed text equals that of a status 0 run.
  EXPECT_EQ(LogLines("commands"), std::vector<std::string>{std::string("1\t") + kFormat});
}

TEST_F(MbrStepTest, FormatThatCannotRunIsReported) {
  // Removing the tool from the simulated root makes the command impossible to start, unlike a tool
  // that starts and fails.
  ASSERT_EQ(unlink(HostPath("/sbin/mkdosfs").c_str()), 0);
  const Result r = Step(1, 2097152);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.out, std::string("mbr -f /dev/mmcblk0 -s 2097152 -w") + kSetLines + "run " + kFormat +
                       " error\n");
  // Two attempts, each followed by a second of waiting.
  EXPECT_EQ(LogLines("sleep"), (std::vector<std::string>{"1", "1", "1", "1"}));
}

}  // namespace
