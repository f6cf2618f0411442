// device/start-update through sh, in a folder that stands for the device: a
// disk image with a serial number, a card with a package, a stand-in updater
// and stand-ins for the device's sync and reboot that note when they ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/unit/common/sim_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSectors = 4096;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Put(const std::string &path, const std::string &content, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) ::chmod(path.c_str(), 0755);
}

// The script under the host's sh, and under busybox alone: the shell and
// the only tools a device may have.
enum class Shell { kHost, kBusybox };

class StartUpdate : public testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/start_update.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    SetSerial("VX6-0042");
    Put(dir_ + "/size", std::to_string(kSectors) + "\n");
    Put(dir_ + "/card/update.pkg", "PKG");
    // The stand-in updater: its arguments, a line, the reboot through the
    // shell as the updater runs it, a line after it, then its status.
    Put(dir_ + "/updater",
        "#!/bin/sh\n"
        "echo \"args: $1 $2\"\n"
        "echo 'the update'\n"
        "[ -e \"$UPDATE_RUN_DIR/start-update.running\" ] && : >\"$UPDATE_RUN_DIR/marker-seen\"\n"
        // The host's sh looks "reboot" up in the PATH; busybox's would run its own.
        "[ \"$1\" = 0 ] && /bin/sh -c reboot\n"
        "echo 'after the reboot command'\n"
        "exit ${UPDATER_STATUS:-1}\n",
        true);
    // The device's own tools: each notes its turn, reboot the log as it
    // found it on the card.
    Put(dir_ + "/bin/sync", "#!/bin/sh\necho sync >>\"" + dir_ + "/order\"\n", true);
    Put(dir_ + "/bin/reboot",
        "#!/bin/sh\necho reboot >>\"" + dir_ + "/order\"\ncat \"" + dir_ + "\"/card/*.log >\"" +
            dir_ + "/log-at-reboot\"\n",
        true);
    path_ = dir_ + "/bin:" + std::getenv("PATH");
    shell_ = "sh";
    if (GetParam() == Shell::kBusybox) {
      if (std::system("busybox true 2>/dev/null") != 0) GTEST_SKIP() << "no busybox";
      fs::create_directories(dir_ + "/busybox");
      for (const char *applet :
           {"sh", "cat", "dd", "head", "tr", "tee", "date", "mkdir", "rm", "chmod", "printf"}) {
        fs::create_symlink(BusyboxPath(), dir_ + "/busybox/" + applet);
      }
      path_ = dir_ + "/bin:" + dir_ + "/busybox";
      shell_ = dir_ + "/busybox/sh";
    }
  }

  static std::string BusyboxPath() {
    const CommandResult r = RunCommand("command -v busybox");
    return r.out.substr(0, r.out.find('\n'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetSerial(const std::string &serial) {
    std::string disk(kSectors * 512, '\0');
    disk.replace((kSectors - 2054) * 512, serial.size(), serial);
    Put(dir_ + "/disk", disk);
  }

  // Runs the script with `settings` in its environment; `before` and `after`
  // are shell text around it.
  CommandResult Start(const std::string &settings = "", const std::string &before = "",
                      const std::string &after = "") {
    return RunCommand("cd '" + dir_ + "' && { " + before + "env PATH='" + path_ +
                      "' UPDATE_CARD='" + dir_ + "/card' UPDATER='" + dir_ +
                      "/updater' UPDATE_DISK='" + dir_ + "/disk' UPDATE_DISK_SIZE='" + dir_ +
                      "/size' UPDATE_RUN_DIR='" + dir_ + "' " + settings + " '" + shell_ +
                      "' " START_UPDATE + after + "; }");
  }

  std::string dir_;
  std::string path_;
  std::string shell_;
};

const char kOutput[] = "the update\nafter the reboot command\n";

bool HostShIsBusybox() {
  std::error_code error;
  return fs::canonical("/bin/sh", error).string().find("busybox") != std::string::npos;
}

// Normal mode: the log holds the whole output, synced, before the reboot.
// The host's sh only: the device's reboot is a stand-in found in the PATH,
// which a busybox sh would not look for.
TEST_P(StartUpdate, LogsTheRunAndRestartsOnlyAfterTheLogIsOnTheCard) {
  if (GetParam() == Shell::kBusybox || HostShIsBusybox()) GTEST_SKIP() << "needs a PATH reboot";
  const CommandResult r = Start();
  EXPECT_EQ(r.status, 0) << r.out;  // the device's reboot's status
  const std::string args = "args: 0 " + dir_ + "/card/update.pkg\n";
  EXPECT_EQ(r.out, args + kOutput);
  const std::string log = Slurp(dir_ + "/card/updater-VX6-0042.log");
  ASSERT_EQ(log.rfind("==== ", 0), 0u) << log;
  ASSERT_NE(log.find('\n'), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find('\n') + 1), args + kOutput);
  EXPECT_EQ(Slurp(dir_ + "/log-at-reboot"), log);
  EXPECT_EQ(Slurp(dir_ + "/order"), "sync\nsync\nreboot\n");
  EXPECT_TRUE(fs::exists(dir_ + "/marker-seen"));
  // Nothing of the script's own is left behind.
  for (const auto &e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("start-update.", 0), std::string::npos)
        << e.path();
  }
}

// Factory mode ends without a restart: the updater's status, the log
// appended to the earlier run's.
TEST_P(StartUpdate, WithoutARestartEndsWithTheUpdatersStatus) {
  ASSERT_EQ(Start("FACTORY_MODE=2 UPDATER_STATUS=1").status, 1);
  const CommandResult r = Start("FACTORY_MODE=1 UPDATER_STATUS=1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "args: 1 " + dir_ + "/card/update.pkg\n" + kOutput);
  const std::string log = Slurp(dir_ + "/card/updater-VX6-0042.log");
  EXPECT_NE(log.find("args: 2 "), std::string::npos) << log;
  ASSERT_GE(log.size(), r.out.size()) << log;
  EXPECT_EQ(log.substr(log.size() - r.out.size()), r.out);
  // busybox's sh syncs with its own applet.
  if (GetParam() == Shell::kHost) {
    EXPECT_EQ(Slurp(dir_ + "/order"), "sync\nsync\n");
  }
  EXPECT_TRUE(fs::exists(dir_ + "/marker-seen"));
  EXPECT_FALSE(fs::exists(dir_ + "/start-update.running"));
  EXPECT_EQ(Start("FACTORY_MODE=1 UPDATER_STATUS=7").status, 7);
}

TEST_P(StartUpdate, WithoutAPackageDoesNothing) {
  fs::remove(dir_ + "/card/update.pkg");
  const CommandResult r = Start();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ + "/order"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/card"));
}

// The log's name is the serial number as a file name; a device without one
// still logs.
TEST_P(StartUpdate, NamesTheLogByTheSerialNumber) {
  struct Case {
    std::string serial;
    const char *log;
  };
  for (const Case &c : {Case{"VX6/00 42", "updater-VX6_00_42.log"},
                        Case{std::string("AB\0CD", 5), "updater-AB.log"},
                        Case{"", "updater-no-serial.log"}, Case{std::string(130, 'S'), nullptr}}) {
    SetSerial(c.serial);
    fs::remove_all(dir_ + "/card");
    Put(dir_ + "/card/update.pkg", "PKG");
    ASSERT_EQ(Start("FACTORY_MODE=1").status, 1);
    const std::string name = c.log != nullptr ? c.log : "updater-" + std::string(128, 'S') + ".log";
    EXPECT_TRUE(fs::exists(dir_ + "/card/" + name)) << name;
  }
}

// At init's shutdown the hook waits until the run's log is synced (its
// marker gone), then syncs.
TEST_P(StartUpdate, AtShutdownWaitsForTheLog) {
  Put(dir_ + "/start-update.running", "");
  const CommandResult r =
      Start("", "( sleep 0.5; echo removed >>order; rm start-update.running ) & ",
            " --at-shutdown; echo hook-done >>order; wait");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Slurp(dir_ + "/order"),
            GetParam() == Shell::kHost ? "removed\nsync\nhook-done\n" : "removed\nhook-done\n");
  // Without a run it syncs at once.
  fs::remove(dir_ + "/order");
  EXPECT_EQ(Start("", "", " --at-shutdown").status, 0);
  if (GetParam() == Shell::kHost) {
    EXPECT_EQ(Slurp(dir_ + "/order"), "sync\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Device, StartUpdate, testing::Values(Shell::kHost, Shell::kBusybox),
                         [](const testing::TestParamInfo<Shell> &info) {
                           return std::string(info.param == Shell::kHost ? "HostSh" : "Busybox");
                         });

}  // namespace
