// device/start-update through sh, in a folder that stands for the device: a
// disk image with a serial number, a card with a package, a stand-in updater
// and stand-ins for the device's sync and reboot that note when they ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/modules.h"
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

// A stand-in is run only once it is known to be there whole: one that failed
// to be written would let its name reach a real tool of the host.
testing::AssertionResult IsInPlace(const std::string &path, const std::string &content) {
  if (!fs::is_regular_file(path) || ::access(path.c_str(), X_OK) != 0) {
    return testing::AssertionFailure() << path << " is not an executable file";
  }
  if (Slurp(path) != content) return testing::AssertionFailure() << path << " is not whole";
  return testing::AssertionSuccess();
}

// Where `name` is in the host's PATH; "" when nowhere.
std::string HostTool(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && fs::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The tools the script and the stand-ins run by name, besides sync and
// reboot: the test's PATH holds these and nothing else of the host, so no
// name the script or a stand-in runs can reach the host's own reboot,
// poweroff, halt or init.
constexpr const char *kTools[] = {"sh",    "cat", "dd",    "head",   "tr",    "tee",      "date",
                                  "mkdir", "rm",  "chmod", "printf", "sleep", "sha256sum"};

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
    // shell as the updater runs it, a line after it, then its status. It
    // asks that shell first where "reboot" is and runs it only from inside
    // this test's folder: a busybox sh answers with its own applet ("reboot",
    // no path), which would restart the host.
    const std::string runIfHere = "  '" + dir_ + "'/*) /bin/sh -c reboot ;;\n";
    const std::string updater =
        "#!/bin/sh\n"
        "echo \"factoryMode : $1\"\n"
        "echo \"args: $1 $2\"\n"
        "echo 'the update'\n"
        "[ -e \"$UPDATE_RUN_DIR/start-update.running\" ] && : >\"$UPDATE_RUN_DIR/marker-seen\"\n"
        "if [ \"$1\" = 0 ]; then\n"
        "  case $(/bin/sh -c 'command -v reboot') in\n" +
        runIfHere +
        "  *) echo 'no stand-in reboot'; exit 99 ;;\n"
        "  esac\n"
        "fi\n"
        "echo 'after the reboot command'\n"
        "[ -z \"$UPDATER_END\" ] || echo '------               The End         ---------'\n"
        "exit ${UPDATER_STATUS:-1}\n";
    // The device's own tools: each notes its turn, reboot (named by
    // UPDATE_REBOOT, outside the PATH) the log as it found it on the card.
    // The PATH's reboot only catches a bare "reboot" that missed the
    // script's stand-in.
    const std::string sync = "#!/bin/sh\necho sync >>\"" + dir_ + "/order\"\n";
    const std::string reboot = "#!/bin/sh\necho reboot >>\"" + dir_ + "/order\"\ncat \"" + dir_ +
                               "\"/card/*.log >\"" + dir_ + "/log-at-reboot\"\n";
    const std::string stray = "#!/bin/sh\necho 'reboot from the PATH' >>\"" + dir_ + "/order\"\n";
    const struct {
      std::string path, content;
    } standIns[] = {{dir_ + "/updater", updater},
                    {dir_ + "/reboot", reboot},
                    {dir_ + "/bin/sync", sync},
                    {dir_ + "/bin/reboot", stray}};
    for (const auto &s : standIns) {
      Put(s.path, s.content, true);
      ASSERT_TRUE(IsInPlace(s.path, s.content));
    }

    std::string busybox;
    if (GetParam() == Shell::kBusybox) {
      if (std::system("busybox true 2>/dev/null") != 0) GTEST_SKIP() << "no busybox";
      busybox = BusyboxPath();
      ASSERT_FALSE(busybox.empty());
    }
    fs::create_directories(dir_ + "/tools");
    for (const char *tool : kTools) {
      const std::string target = busybox.empty() ? HostTool(tool) : busybox;
      ASSERT_FALSE(target.empty()) << "no " << tool << " on the host";
      fs::create_symlink(target, dir_ + "/tools/" + tool);
      ASSERT_EQ(::access((dir_ + "/tools/" + tool).c_str(), X_OK), 0) << tool;
    }
    path_ = dir_ + "/bin:" + dir_ + "/tools";
    shell_ = dir_ + "/tools/sh";
    // By construction, but checked: the one restart in the PATH is the
    // stand-in.
    for (const std::string &folder : {dir_ + "/bin", dir_ + "/tools"}) {
      for (const char *name :
           {"reboot", "poweroff", "halt", "init", "shutdown", "telinit", "systemctl", "busybox"}) {
        const std::string found = folder + "/" + name;
        if (found == dir_ + "/bin/reboot") continue;
        ASSERT_FALSE(fs::exists(fs::symlink_status(found))) << found;
      }
    }
  }

  static std::string BusyboxPath() {
    const CommandResult r = RunCommand("command -v busybox");
    return r.out.substr(0, r.out.find('\n'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetSerial(const std::string &serial) {
    std::string disk(kSectors * 512, '\0');
    // Where the device's map puts the serial number, whatever the script says.
    disk.replace(SectorBeforeEnd(kSectors, kSerialSectorsBeforeEnd), serial.size(), serial);
    Put(dir_ + "/disk", disk);
  }

  // Runs the script with `settings` in its environment; `before` and `after`
  // are shell text around it.
  CommandResult Start(const std::string &settings = "", const std::string &before = "",
                      const std::string &after = "") {
    return RunCommand("cd '" + dir_ + "' && { " + before + "env PATH='" + path_ +
                      "' UPDATE_CARD='" + dir_ + "/card' UPDATER='" + dir_ +
                      "/updater' UPDATE_DISK='" + dir_ + "/disk' UPDATE_DISK_SIZE='" + dir_ +
                      "/size' UPDATE_RUN_DIR='" + dir_ + "' UPDATE_REBOOT='" + dir_ + "/reboot' " +
                      settings + " '" + shell_ + "' " START_UPDATE + after + "; }");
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
// The host's sh only: the updater's "reboot" must be the script's stand-in,
// found in the PATH. A busybox sh that prefers its applets would run its own
// reboot instead, which restarts the host, so no busybox run ever reaches a
// bare "reboot": the other cases run the updater only in factory mode.
TEST_P(StartUpdate, LogsTheRunAndRestartsOnlyAfterTheLogIsOnTheCard) {
  if (GetParam() == Shell::kBusybox || HostShIsBusybox()) GTEST_SKIP() << "needs a PATH reboot";
  const CommandResult r = Start();
  EXPECT_EQ(r.status, 0) << r.out;  // the device's reboot's status
  const std::string args = "factoryMode : 0\nargs: 0 " + dir_ + "/card/update.pkg\n";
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

// A package that ran to its end in normal mode is not run again while it is
// the card's; anything else runs at the next start as before.
TEST_P(StartUpdate, APackageThatRanToItsEndRunsOnce) {
  if (GetParam() == Shell::kBusybox || HostShIsBusybox()) GTEST_SKIP() << "needs a PATH reboot";
  const std::string done = dir_ + "/card/updater-VX6-0042.done";
  struct Case {
    const char *what, *settings;
    bool recorded;
  } cases[] = {
      {"success", "UPDATER_END=1", true},
      {"failure (restart, status 1, no end line)", "", false},
      {"first-stage restart (status 0)", "UPDATER_END=1 UPDATER_STATUS=0", false},
      {"factory-mode success (no restart)", "FACTORY_MODE=1 UPDATER_END=1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(done);
    fs::remove(dir_ + "/card/updater-VX6-0042.log");
    Start(c.settings);
    EXPECT_EQ(fs::exists(done), c.recorded);
    const CommandResult again = Start("UPDATER_END=1");
    EXPECT_EQ(again.out.empty(), c.recorded) << again.out;
  }
  // The record is the package's SHA-256; the start that skips says so in
  // the log, without running anything or restarting.
  Put(dir_ + "/card/update.pkg", "PKG");
  fs::remove(done);
  Start("UPDATER_END=1");
  const CommandResult sum = RunCommand("sha256sum '" + dir_ + "/card/update.pkg'");
  EXPECT_EQ(Slurp(done), sum.out.substr(0, 64) + "\n");
  fs::remove(dir_ + "/order");
  const CommandResult skipped = Start("UPDATER_END=1");
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.out, "");
  EXPECT_EQ(Slurp(dir_ + "/order"), "sync\n");  // no reboot
  const std::string log = Slurp(dir_ + "/card/updater-VX6-0042.log");
  EXPECT_NE(log.find("(sha256 " + sum.out.substr(0, 64) + ") has run to its end on this device"),
            std::string::npos)
      << log;
  // A changed package runs, and a record cut short (a cut while it was
  // written) never skips one.
  Put(dir_ + "/card/update.pkg", "PKG2");
  EXPECT_NE(Start("UPDATER_END=1").out, "");
  EXPECT_EQ(Start("UPDATER_END=1").out, "");
  Put(done, Slurp(done).substr(0, 63));
  EXPECT_NE(Start("UPDATER_END=1").out, "");
}

// Factory mode ends without a restart: the updater's status, the log
// appended to the earlier run's.
TEST_P(StartUpdate, WithoutARestartEndsWithTheUpdatersStatus) {
  ASSERT_EQ(Start("FACTORY_MODE=2 UPDATER_STATUS=1").status, 1);
  const CommandResult r = Start("FACTORY_MODE=1 UPDATER_STATUS=1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "factoryMode : 1\nargs: 1 " + dir_ + "/card/update.pkg\n" + kOutput);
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
// The script keeps its own sector arithmetic, a shell's; it must be the
// map's: the serial's sector counted back from the end, and its length.
TEST(StartUpdateScript, ReadsTheSerialWhereTheMapPutsIt) {
  const std::string script = Slurp(START_UPDATE);
  const std::string back = std::to_string(kSerialSectorsBeforeEnd);
  EXPECT_NE(script.find("skip=$((sectors - " + back + ")) count=1"), std::string::npos);
  EXPECT_NE(script.find("[ \"$sectors\" -gt " + back + " ]"), std::string::npos);
  EXPECT_NE(script.find("count=1 2>/dev/null | head -c " + std::to_string(kSerialBytes) + " |"),
            std::string::npos);
  EXPECT_NE(script.find("bs=" + std::to_string(kSectorSize) + " skip="), std::string::npos);
}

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
