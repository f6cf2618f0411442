/*
 * Runs the waveform step on a simulated device and reads back what it printed, which commands it
 * ran and which variables it set. The settings in wfconf.ini on the card end up in the process
 * environment, which outlives a simulated device, so the fixture clears them before a test. The
 * first group of tests runs without keys and expects the tool to get paths on the card. The second
 * signs a package that lists the card's files, checks that package before the step, and expects
 * the tool to get private copies or not to run. One test needs no device and classifies single
 * lines.
 */
#include "updater/waveform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "package/update_package.h"
#include "platform/os.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/sim_fixture.h"
#include "updater/package_gate.h"

namespace {

using Lines = std::vector<std::string>;

class WaveformTest : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    // A value left by an earlier test in this process would count as an inherited setting, so it
    // has to go before the step runs.
    for (const char *name : {"wf_wbf", "wf_info", "wf_cmd", "LD_PRELOAD", "OTHER"}) unsetenv(name);
  }
  void Config(const std::string &text) { WriteFile("/mnt/updatesd/wfconf.ini", text); }
  std::string Run() {
    testing::internal::CaptureStdout();
    RunWaveformStep();
    return testing::internal::GetCapturedStdout();
  }
  Lines Commands() { return LogLines("commands"); }
};

// The command ends in a space after the last path. The step's message adds " success !" to it, so
// the expected output has two spaces before "success".
constexpr const char *kTwoPaths = "update-wf /mnt/updatesd/w.wbf /mnt/updatesd/w.info ";

TEST_F(WaveformTest, NoFileDoesNothing) {
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(WaveformTest, LineEndingsAndBlankLinesGiveTheSameTwoPathCommand) {
  for (const char *text :
       {"wf_wbf=w.wbf\nwf_info=w.info\n", "wf_wbf=w.wbf\r\nwf_info=w.info\r\n",
        "\r\n\nwf_wbf=w.wbf\n\n\r\rwf_info=w.info", "wf_info=w.info\nwf_wbf=w.wbf"}) {
    // Each text gets its own device because the checks below expect exactly one command and one
    // sleep in the logs. The two variables are cleared as well, or the values set by the previous
    // text would make this one pass unread.
    Recreate(Options());
    unsetenv("wf_wbf");
    unsetenv("wf_info");
    Config(text);
    EXPECT_EQ(Run(), std::string(kTwoPaths) + " success !\n") << text;
    EXPECT_EQ(Commands(), (Lines{std::string("0\t") + kTwoPaths}));
    EXPECT_EQ(LogLines("sleep"), (Lines{"1"}));
  }
}

TEST_F(WaveformTest, ThreePathFormPutsTheThirdFileLast) {
  // The settings stand here in the reverse of the command's order, which shows that the paths are
  // placed by name and not by their order in the file.
  Config("wf_cmd=c.txt\nwf_info=w.info\nwf_wbf=w.wbf\n");
  Run();
  EXPECT_EQ(Commands(),
            (Lines{"0\tupdate-wf /mnt/updatesd/w.wbf /mnt/updatesd/w.info /mnt/updatesd/c.txt "}));
  // This log holds the arguments as the tool received them, so the space at the end of the command
  // line is gone.
  EXPECT_EQ(LogLines("update-wf"),
            (Lines{"/mnt/updatesd/w.wbf /mnt/updatesd/w.info /mnt/updatesd/c.txt"}));
}

TEST_F(WaveformTest, IncompleteSettingsRunNothing) {
  // Each text leaves wf_wbf or wf_info without a value. An empty value counts as missing, and
  // wf_cmd stands in for neither.
  for (const char *text :
       {"wf_cmd=c\nwf_wbf=w\nwf_info=\n", "wf_wbf=w\n", "wf_cmd=c\nwf_info=i\n", "", "OTHER=1\n"}) {
    Recreate(Options());
    // Without this, the second text's wf_wbf=w would still be set when the third gives wf_info=i,
    // and the two together would make a complete pair.
    for (const char *name : {"wf_wbf", "wf_info", "wf_cmd"}) unsetenv(name);
    Config(text);
    EXPECT_EQ(Run(), "") << text;
    EXPECT_TRUE(Commands().empty()) << text;
  }
}

TEST_F(WaveformTest, InheritedSettingsCountWhenTheFileSetsNone) {
  setenv("wf_wbf", "w.wbf", 1);
  setenv("wf_info", "w.info", 1);
  Config("OTHER=1\n");
  Run();
  EXPECT_EQ(Commands(), (Lines{std::string("0\t") + kTwoPaths}));
  // OTHER was set from the file, so the file was read and the inherited pair came through that
  // reading unchanged.
  EXPECT_STREQ(getenv("OTHER"), "1");
}

TEST_F(WaveformTest, OnlyTheFirst2048BytesCount) {
  // The value of wf_info is cut by the 2048-byte limit, and used as cut.
  std::string text = "wf_wbf=w.wbf\n";
  // The first line takes 13 bytes, so the padding is 2048 - 13 - 4 - 1 - 10 = 2020 characters and
  // the PAD line ends at byte 2038. The 10 bytes left before the limit hold "wf_info=ab".
  text += "PAD=" + std::string(2048 - text.size() - 4 - 1 - 10, 'x') + "\n";
  text += "wf_info=abcdefghijklmnop\n";
  ASSERT_GT(text.size(), 2048u);
  Config(text);
  Run();
  EXPECT_STREQ(getenv("wf_info"), "ab");
  EXPECT_EQ(Commands(), (Lines{"0\tupdate-wf /mnt/updatesd/w.wbf /mnt/updatesd/ab "}));
}

TEST_F(WaveformTest, ToolThatFailsStillCountsAsRun) {
  // The simulated tool takes its exit status from this file. The step prints the same success line
  // for status 3 as for a run that worked.
  WriteFile("/devsim/update-wf-status", "3");
  Config("wf_wbf=w.wbf\nwf_info=w.info\n");
  EXPECT_EQ(Run(), std::string(kTwoPaths) + " success !\n");
}

TEST_F(WaveformTest, CardCannotSetVariablesThatChooseWhatRuns) {
  const char *path = getenv("PATH");
  const std::string pathBefore = path ? path : "";
  // OTHER comes last on purpose: a refused or malformed line is skipped and the lines after it
  // still count.
  Config(
      "LD_PRELOAD=/mnt/updatesd/x.so\nPATH=/mnt/updatesd\nBASH_FUNC_x%%=() { id; }\n"
      "IFS=/\nnoequals\n1BAD=x\nOTHER=fine\n");
  const std::string out = Run();
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::string(getenv("PATH")), pathBefore);
  EXPECT_STREQ(getenv("OTHER"), "fine");
  EXPECT_NE(out.find("LD_PRELOAD may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("IFS may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("line without '=' skipped"), std::string::npos) << out;
}

// The C library's list of variables it drops for privileged programs, and
// names beside them that a waveform tool may use.
TEST(WaveformSettingTest, TheCLibrarysUnsafeVariablesAreRefused) {
  for (const char *name : {"GCONV_PATH",
                           "GETCONF_DIR",
                           "GLIBC_TUNABLES",
                           "HOSTALIASES",
                           "LD_AUDIT",
                           "LD_DEBUG",
                           "LD_DEBUG_OUTPUT",
                           "LD_DYNAMIC_WEAK",
                           "LD_HWCAP_MASK",
                           "LD_LIBRARY_PATH",
                           "LD_ORIGIN_PATH",
                           "LD_PRELOAD",
                           "LD_PROFILE",
                           "LD_SHOW_AUXV",
                           "LOCALDOMAIN",
                           "LOCPATH",
                           "MALLOC_ARENA_MAX",
                           "MALLOC_ARENA_TEST",
                           "MALLOC_CHECK_",
                           "MALLOC_MMAP_MAX_",
                           "MALLOC_MMAP_THRESHOLD_",
                           "MALLOC_PERTURB_",
                           "MALLOC_TCACHE_COUNT",
                           "MALLOC_TCACHE_MAX",
                           "MALLOC_TCACHE_UNSORTED_LIMIT",
                           "MALLOC_TOP_PAD_",
                           "MALLOC_TRIM_THRESHOLD_",
                           "MALLOC_TRACE",
                           "NIS_PATH",
                           "NLSPATH",
                           "RESOLV_HOST_CONF",
                           "RES_OPTIONS",
                           "TMPDIR",
                           "TZDIR"}) {
    size_t length = 0;
    const std::string line = std::string(name) + "=x";
    EXPECT_EQ(ClassifyWaveformSetting(line.c_str(), &length), WaveformSetting::kRefusedName)
        << name;
    // The length covers the name up to the '=' and is set for a refused name too: 10 for
    // "LD_PRELOAD=x".
    EXPECT_EQ(length, std::string(name).size()) << name;
  }
  // Near misses of the refused names. A letter added before or after a full name makes it another
  // name, and LDX and MALLOCX lack the underscore that the refused LD_ and MALLOC_ names have.
  for (const char *line : {"wf_wbf=a", "GLIBC_TUNABLESX=1", "XGLIBC_TUNABLES=1", "MALLOCX=1",
                           "TMPDIRS=1", "LDX=1", "panel_temp=20"}) {
    size_t length = 0;
    EXPECT_EQ(ClassifyWaveformSetting(line, &length), WaveformSetting::kAccepted) << line;
  }
}

TEST_F(WaveformTest, FileNamesMustBePlainNamesOnTheCard) {
  // Refused are shell characters, spaces, absolute paths, empty path parts, parts that are "." or
  // "..", and a slash at the end. The names arrive through the environment, so the test also shows
  // that inherited values are checked like those from the file.
  for (const char *name :
       {"$(reboot).wbf", "a;reboot", "/etc/passwd", "../x", "a/../b", "a//b", "a b", "./a", "a/"}) {
    Recreate(Options());
    setenv("wf_wbf", name, 1);
    setenv("wf_info", "w.info", 1);
    Config("OTHER=1\n");
    const std::string out = Run();
    EXPECT_TRUE(Commands().empty()) << name;
    EXPECT_NE(out.find("is not a plain file name on the card"), std::string::npos) << name;
  }
  // A subfolder is allowed, and two dots are refused only as a whole path part: "..a" and "a.."
  // pass where "a/../b" does not.
  for (const char *name : {"dir/w.wbf", "w-1+2_x.wbf", "..a", "a.."}) {
    Recreate(Options());
    setenv("wf_wbf", name, 1);
    setenv("wf_info", "w.info", 1);
    Config("OTHER=1\n");
    Run();
    EXPECT_EQ(Commands().size(), 1u) << name;
  }
}

TEST_F(WaveformTest, CommandLongerThan255CharactersDoesNotRun) {
  // "update-wf /mnt/updatesd/" is 24 characters, so with 230 more and a space the first path
  // already fills 255. The second path takes the command over the limit.
  const std::string longName(230, 'a');
  Config("wf_wbf=" + longName + "\nwf_info=w.info\n");
  const std::string out = Run();
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(out, "wfconf.ini: waveform command longer than 255 characters, not run\n");
}

// A keyed run: the package signed, its manifest listing the card's files
// (name, the bytes signed). The waveform tool here notes, for each file it is
// given, its folder's mode, its name and its bytes.
const char kPackage[] = "/mnt/updatesd/update.pkg";

// Adds to the plain fixture a signed package and the two global info objects that a keyed run
// uses. A test puts files on the card, signs, and then calls Run; the key state from the check
// lasts until TearDown checks again without keys.
class KeyedWaveformTest : public WaveformTest {
 protected:
  void SetUp() override {
    WaveformTest::SetUp();
    // Fresh calls Init on this object, so it must exist first. Later calls of Fresh initialise the
    // same object again for the new device.
    g_builtinInfo = new BuiltinInfoGetter();
    Fresh("");
  }
  // A new device whose fault plan is `faults`, with the noting tool.
  void Fresh(const std::string &faults) {
    Recreate(Options());
    if (!faults.empty()) {
      WriteFile("/faults", faults);
      // The restart follows the write so that the simulator comes up with the fault plan already
      // in place.
      sim::Restart();
    }
    CapturedStdout([] { g_builtinInfo->Init(kOlderDeviceSectors); });
    // The script finds the device's root from its own place in bin, and writes one line per
    // argument to the log "got", such as "700 w.wbf WAVEFORM". It exits with the number in
    // devsim/status, or 0 when that file is absent.
    WriteFile("/bin/update-wf",
              "#!/bin/sh\n"
              "root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
              "for a in \"$@\"; do\n"
              "  printf '%s %s %s\\n' \"$(stat -c %a \"${a%/*}\")\" \"${a##*/}\" \"$(cat \"$a\")\" "
              ">> \"$root/log/got\"\n"
              "done\n"
              "exit \"$(cat \"$root/devsim/status\" 2>/dev/null || echo 0)\"\n");
    chmod(HostPath("/bin/update-wf").c_str(), 0755);
  }
  void TearDown() override {
    // The next test's run is unkeyed again.
    Check({nullptr, 0});
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    // The check just above made a new object here, so this delete has to come after it.
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    WaveformTest::TearDown();
  }

  // Signs the card files `signed` into the package and checks it with the
  // test key, as a keyed run does before its waveform step.
  void Sign(const std::vector<std::pair<std::string, std::string>> &signedFiles) {
    TestPackageOptions options = KeyedOptions();
    options.cardFiles = signedFiles;
    WriteFile(kPackage, BuildPackage({{"kn", 2, std::string(3000, 'k')}}, options));
    // The key set holds a pointer to this array. Being static, the array outlives this call, as
    // the key state does.
    static const PublicKey held[] = {TestPublicKey(0x11)};
    ASSERT_EQ(Check({held, 1}), 1);
  }
  // Replaces the global package info with a new object, so nothing read from an earlier package
  // remains, and returns the result of CheckPackage: 1 for a package accepted with the test key.
  // Returns 0 when the package cannot be opened.
  int Check(const KeySet &keys) {
    delete g_updatePackageInfo;
    g_updatePackageInfo = new UpdatePackageInfoGetter();
    FILE *package = os::fopen(kPackage, "r");
    if (package == nullptr) return 0;
    int rc = 0;
    CapturedStdout([&] {
      g_updatePackageInfo->Init(package);
      rc = CheckPackage(0, package, keys);
    });
    fclose(package);
    return rc;
  }
  // The card's files, signed as they are.
  void CardAndSigned(const std::vector<std::pair<std::string, std::string>> &files) {
    for (const auto &f : files) WriteFile("/mnt/updatesd/" + f.first, f.second);
    Sign(files);
  }
  // Counts the entries directly in /dev/shm. A private folder left behind counts as one, whatever
  // it holds.
  size_t LeftInMemory() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(HostPath("/dev/shm"))) {
      (void)entry;
      ++n;
    }
    return n;
  }
};

// The tests below pick entries by index: 0 is the settings file, 1 the waveform and 2 the info
// file. Keep that order.
const std::vector<std::pair<std::string, std::string>> kSignedCard = {
    {"wfconf.ini", "wf_wbf=w.wbf\nwf_info=w.info\n"}, {"w.wbf", "WAVEFORM"}, {"w.info", "INFO"}};

// update-wf is given copies of the checked bytes in a folder of the run's
// own (mode 0700) on the tmpfs, which is gone after the step; a card that
// serves other bytes to a later open of any of the files changes nothing.
TEST_F(KeyedWaveformTest, TheToolGetsPrivateCopiesOfTheCheckedBytes) {
  for (const char *reopened : {"", "wfconf.ini", "w.wbf", "w.info"}) {
    SCOPED_TRACE(reopened);
    // The empty name is the round without a fault. The others write a plan such as "reopen-differs
    // /mnt/updatesd/w.wbf" for one file at a time.
    Fresh(reopened[0] ? std::string("reopen-differs /mnt/updatesd/") + reopened + "\n" : "");
    CardAndSigned(kSignedCard);
    const std::string out = Run();
    ASSERT_EQ(Commands().size(), 1u) << out;
    // Drops the "0" and the tab that the log puts before the command.
    const std::string command = Commands()[0].substr(2);
    EXPECT_EQ(command.rfind("update-wf /dev/shm/update-wf.", 0), 0u) << command;
    EXPECT_EQ(command.find("/mnt/updatesd"), std::string::npos) << command;
    EXPECT_EQ(out, command + " success !\n");
    EXPECT_EQ(LogLines("got"), (Lines{"700 w.wbf WAVEFORM", "700 w.info INFO"}));
    EXPECT_EQ(LeftInMemory(), 0u);
  }
}

// The folder goes whatever the step's outcome: a tool that fails, a file
// whose bytes are not the signed ones (no command then), a command too long.
TEST_F(KeyedWaveformTest, ThePrivateFolderIsRemovedWhateverTheOutcome) {
  // The longest name a manifest lists, three times: the command cannot fit.
  const std::string longName(63, 'w');
  const std::pair<std::string, std::string> longConfig = {
      "wfconf.ini", "wf_wbf=" + longName + "\nwf_info=" + longName + "\nwf_cmd=" + longName};
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> card, signedFiles;
    const char *status;
    size_t commands;
    const char *line;
  } cases[] = {
      {"tool fails", kSignedCard, kSignedCard, "1", 1, " success !"},
      {"info differs",
       kSignedCard,
       {kSignedCard[0], kSignedCard[1], {"w.info", "OTHER"}},
       "0",
       0,
       "card file w.info: SHA-256 "},
      {"too long",
       {longConfig, {longName, "W"}},
       {longConfig, {longName, "W"}},
       "0",
       0,
       "waveform command longer than 255 characters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh("");
    for (const auto &f : c.card) WriteFile("/mnt/updatesd/" + f.first, f.second);
    // Signs the second list and not what lies on the card, so that "info differs" has INFO on the
    // card and the hash of OTHER in the manifest.
    Sign(c.signedFiles);
    WriteFile("/devsim/status", c.status);
    const std::string out = Run();
    EXPECT_EQ(Commands().size(), c.commands);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(LeftInMemory(), 0u);
  }
}

// What a keyed step holds in memory is bounded: a larger file is not used.
// Without a memory file system (the simulated /tmp is on flash) nothing runs.
TEST_F(KeyedWaveformTest, AFileTooLargeOrNoMemoryFileSystemRunsNothing) {
  auto large = kSignedCard;
  // One byte over the limit: 8 MiB is 8388608 bytes, and this file has 8388609. It is signed at
  // that size, so the size alone is the reason for the refusal.
  large[1].second = std::string((8u << 20) + 1, 'w');
  CardAndSigned(large);
  EXPECT_EQ(Run(),
            "card file w.wbf: 8388609 bytes, more than the 8388608 a waveform file may have, not "
            "used\n");
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(LeftInMemory(), 0u);

  CardAndSigned(kSignedCard);
  // This call removes a directory only when it is empty, which the count of 0 above has shown. The
  // card again holds files of a good size, so the missing folder is the one thing wrong.
  std::filesystem::remove(HostPath("/dev/shm"));
  EXPECT_EQ(Run(),
            "wfconf.ini: no memory file system (/dev/shm, /tmp) for the waveform files, waveform "
            "not updated\n");
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
