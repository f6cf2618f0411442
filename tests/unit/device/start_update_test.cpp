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

class StartUpdate : public testing::Test {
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
        "[ \"$1\" = 0 ] && sh -c reboot\n"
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
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetSerial(const std::string &serial) {
    std::string disk(kSectors * 512, '\0');
    disk.replace((kSectors - 2054) * 512, serial.size(), serial);
    Put(dir_ + "/disk", disk);
  }

  CommandResult Start(const std::string &settings = "") {
    return RunCommand("cd '" + dir_ + "' && env PATH='" + dir_ + "/bin:" + std::getenv("PATH") +
                      "' UPDATE_CARD='" + dir_ + "/card' UPDATER='" + dir_ +
                      "/updater' UPDATE_DISK='" + dir_ + "/disk' UPDATE_DISK_SIZE='" + dir_ +
                      "/size' UPDATE_RUN_DIR='" + dir_ + "' " + settings + " sh " START_UPDATE);
  }

  std::string dir_;
};

const char kOutput[] = "the update\nafter the reboot command\n";

// Normal mode: the log holds the whole output, synced, before the reboot.
TEST_F(StartUpdate, LogsTheRunAndRestartsOnlyAfterTheLogIsOnTheCard) {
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
  // Nothing of the script's own is left behind.
  for (const auto &e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("start-update.", 0), std::string::npos);
  }
}

// Factory mode ends without a restart: the updater's status, the log
// appended to the earlier run's.
TEST_F(StartUpdate, WithoutARestartEndsWithTheUpdatersStatus) {
  ASSERT_EQ(Start().status, 0);
  const CommandResult r = Start("FACTORY_MODE=1 UPDATER_STATUS=1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "args: 1 " + dir_ + "/card/update.pkg\n" + kOutput);
  const std::string log = Slurp(dir_ + "/card/updater-VX6-0042.log");
  EXPECT_NE(log.find("args: 0 "), std::string::npos);
  ASSERT_GE(log.size(), r.out.size()) << log;
  EXPECT_EQ(log.substr(log.size() - r.out.size()), r.out);
  EXPECT_EQ(Slurp(dir_ + "/order"), "sync\nsync\nreboot\nsync\n");
  EXPECT_EQ(Start("FACTORY_MODE=1 UPDATER_STATUS=7").status, 7);
}

TEST_F(StartUpdate, WithoutAPackageDoesNothing) {
  fs::remove(dir_ + "/card/update.pkg");
  const CommandResult r = Start();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ + "/order"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/card"));
}

// The log's name is the serial number as a file name; a device without one
// still logs.
TEST_F(StartUpdate, NamesTheLogByTheSerialNumber) {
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

}  // namespace
