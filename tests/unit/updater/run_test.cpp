/*
 * Drives the updater's whole entry point inside the test process, against a simulated device, and
 * checks which ending each command line and device state leads to. A test prepares the device's
 * files, calls Run, then looks at the captured output and at the logs the simulation keeps.
 * Success, failure and a bad command line all return 1, so the last logged command and the printed
 * text tell the endings apart. Loops over cases call Recreate first, which gives each case fresh
 * logs to compare.
 */
#include "updater/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "build_version.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Must stay above the constants built from it, since globals in one source file are initialised in
// the order they are defined.
const std::string kLed = " > /sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness";
const std::string kLed1Hz = "0\techo 5" + kLed;
const std::string kLed4Hz = "0\techo 6" + kLed;
const std::string kLedOn = "0\techo 3" + kLed;
const std::string kReboot = "0\treboot";

class RunTest : public SimDeviceTest {
 protected:
  // Takes the arguments by value because updater_main wants writable char pointers. The loop goes
  // by reference, so the pointers lead into args itself, which outlives the call. An empty
  // argument still gives a valid pointer, to its terminator. The closing null is not counted in
  // argc.
  int Run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = updater_main(static_cast<int>(args.size()), argv.data());
    // Empties stdio's buffer while the capture is still in place, so late text lands in out_.
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }
  // An empty package: every section skips, the run succeeds.
  void EmptyPackage() { WriteFile("/mnt/updatesd/update.pkg", ""); }
  bool OutHas(const std::string &text) { return out_.find(text) != std::string::npos; }

  // Both hold the latest Run only; the next one overwrites them.
  std::string out_;
  std::string err_;
};

TEST_F(RunTest, BadCommandLineTouchesNothing) {
  // No arguments, no path, and a path one character too long: the folder prefix is 14 characters,
  // and 14 + 242 = 256.
  const std::vector<std::vector<std::string>> cases = {
      {"updater"},
      {"updater", "1"},
      {"updater", "0", "/mnt/updatesd/" + std::string(242, 'p')},  // 256 characters
  };
  for (const auto &args : cases) {
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(out_, "");
    EXPECT_NE(err_, "");
    EXPECT_TRUE(LogLines("commands").empty());
    EXPECT_TRUE(LogLines("eink").empty());
  }
}

TEST_F(RunTest, PathOf255CharactersIsAccepted) {
  const std::string path = "/mnt/updatesd/" + std::string(241, 'p');
  ASSERT_EQ(path.size(), 255u);
  // No such package exists, so this run fails later and returns 1 as well; the echoed path is what
  // shows that the length was accepted.
  EXPECT_EQ(Run({"updater", "1", path}), 1);
  EXPECT_TRUE(OutHas("updateFile : " + path + "\n"));
}

TEST_F(RunTest, FirstArgumentChoosesTheMode) {
  const struct {
    const char *arg;
    int value;
  } cases[] = {{"0", 0}, {"abc", 0}, {"", 0}, {"1", 1}, {"2", 2}, {"-1", -1}, {" +7x", 7}};
  // The leading number counts: " +7x" gives 7, and text without one gives 0. Any value but 0, even
  // -1, takes the factory ending.
  for (const auto &c : cases) {
    Recreate(Options());
    EmptyPackage();
    EXPECT_EQ(Run({"updater", c.arg, "/mnt/updatesd/update.pkg"}), 1);
    EXPECT_TRUE(OutHas("factoryMode : " + std::to_string(c.value) + "\n")) << c.arg;
    // Success ending: factory mode lights the LED, normal mode restarts.
    const Lines commands = LogLines("commands");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), c.value ? kLedOn : kReboot) << c.arg;
  }
}

TEST_F(RunTest, BannerAndArgumentLines) {
  EmptyPackage();
  Run({"/usr/bin/updater", "0", "/mnt/updatesd/update.pkg"});
  const std::string banner =
      std::string("\n\n----------\n/usr/bin/updater:\n") +
      UPDATER_BUILD_DATE "." UPDATER_BUILD_TIME +
      "\n------------\n\nfactoryMode : 0\nupdateFile : /mnt/updatesd/update.pkg\n";
  EXPECT_EQ(out_.substr(0, banner.size()), banner);
  EXPECT_TRUE(
      OutHas("\n\n[Built-in Memory]\nblock :\t\t\t2097152\nbytes(block*512) : 1073741824\n\n"));
}

// The presence of chvolt.txt is enough, as it is empty here. The refreshed rows join up: the
// banner takes 66 rows from 0, then come 22 from 66 and 22 from 88.
TEST_F(RunTest, VoltageAdjustmentEndsWithStatusZeroTouchingNothing) {
  for (const char *mode : {"0", "1"}) {
    Recreate(Options());
    WriteFile("/mnt/updatesd/chvolt.txt", "");
    EmptyPackage();
    EXPECT_EQ(Run({"updater", mode, "/mnt/updatesd/update.pkg"}), 0);
    EXPECT_TRUE(LogLines("commands").empty()) << mode;
    EXPECT_FALSE(OutHas("[Built-in Memory]"));
    // The banner, then the two lines, each refreshing its own rows.
    EXPECT_EQ(LogLines("eink"),
              (Lines{"100 0", "259 1", "260 0 0 600 66", "260 0 66 600 22", "260 0 88 600 22"}));
  }
}

TEST_F(RunTest, MissingDeviceIsTheFailureEndingOfEachMode) {
  ASSERT_EQ(remove(HostPath(kDiskDevice).c_str()), 0);
  EXPECT_EQ(Run({"updater", "1", "/mnt/updatesd/update.pkg"}), 1);
  // The slow flash comes first even though the disk is missing, so it starts before the disk is
  // needed.
  EXPECT_EQ(LogLines("commands"), (Lines{kLed1Hz, kLed4Hz}));
  EXPECT_FALSE(OutHas("[Built-in Memory]"));

  devsim::DeviceOptions options = Options();
  Recreate(options);
  // Recreate brought the disk back, so it has to be removed again.
  ASSERT_EQ(remove(HostPath(kDiskDevice).c_str()), 0);
  EXPECT_EQ(Run({"updater", "0", "/mnt/updatesd/update.pkg"}), 1);
  EXPECT_EQ(LogLines("commands"), (Lines{kLed1Hz, kReboot}));
}

TEST_F(RunTest, UnreadableOrOddSizeFileGivesItsLeadingNumber) {
  const struct {
    const char *content;  // nullptr: no size file
    int sectors;
    bool recorded;  // the version block can be written: the count is the device's
  } cases[] = {{nullptr, 0, false},
               {"", 0, false},
               {"garbage\n", 0, false},
               {"2097152junk", 2097152, true},
               {"  42\n", 42, false}};
  // A count of 42 is read correctly but still ends in failure, because the version block cannot be
  // written on so small a device.
  for (const auto &c : cases) {
    Recreate(Options());
    if (c.content) {
      WriteFile(kDiskSizeFile, c.content);
    } else {
      ASSERT_EQ(remove(HostPath(kDiskSizeFile).c_str()), 0);
    }
    EmptyPackage();
    // The run goes on whatever the count; the Parts that use it decide.
    EXPECT_EQ(Run({"updater", "1", "/mnt/updatesd/update.pkg"}), 1);
    EXPECT_EQ(g_mmcblk, c.sectors);
    EXPECT_TRUE(OutHas("block :\t\t\t" + std::to_string(c.sectors) + "\n")) << out_;
    // A version block that cannot be written is the failure ending.
    EXPECT_EQ(LogLines("commands").back(), c.recorded ? kLedOn : kLed4Hz);
    EXPECT_EQ(OutHas("The End"), c.recorded);
  }
}

TEST_F(RunTest, PackageThatCannotBeOpenedIsAFailure) {
  EXPECT_EQ(Run({"updater", "1", "/mnt/updatesd/none.pkg"}), 1);
  EXPECT_EQ(LogLines("commands").back(), kLed4Hz);
  EXPECT_FALSE(OutHas("The End"));
}

TEST_F(RunTest, NormalSuccessRestartsOnlyAfterTheEndBannerAndThePanelRelease) {
  EmptyPackage();
  EXPECT_EQ(Run({"updater", "0", "/mnt/updatesd/update.pkg"}), 1);
  const std::string end =
      "----------------------------------------------\n\n------               The End         "
      "---------\n\n----------------------------------------------\n\n";
  // Without this guard a short output would make the subtraction below wrap around.
  ASSERT_GE(out_.size(), end.size());
  EXPECT_EQ(out_.substr(out_.size() - end.size()), end);
  const Lines events = LogLines("events");
  // Protects the indexing from the end; the rfind at position 0 below is a starts-with test.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "system reboot");
  // The end banner's refresh comes after the last sync and before the restart.
  EXPECT_EQ(events[events.size() - 2].rfind("eink 260 ", 0), 0u) << events[events.size() - 2];
  EXPECT_EQ(events[events.size() - 3], "sync");
}

}  // namespace
