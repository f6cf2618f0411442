/*
 * Runs the waveform step against a settings file on the simulated card and checks what it prints
 * and which command it starts. Settings pass through the environment of the test process: the step
 * puts the file's lines there and takes the file names for the update-wf command from there.
 * Values therefore outlive a run, and tests that loop over several inputs must clear or overwrite
 * them as well as recreate the device.
 */
#include "updater/waveform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/common/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class WaveformTest : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    // The step runs inside the test process, so variables set by an earlier test, or inherited
    // from the caller, would otherwise count as settings.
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

// The trailing space belongs to the command, since a space follows each path. The success message
// adds its own, hence two spaces in the output.
constexpr const char *kTwoPaths = "update-wf /mnt/updatesd/w.wbf /mnt/updatesd/w.info ";

TEST_F(WaveformTest, NoFileDoesNothing) {
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(WaveformTest, LineEndingsAndBlankLinesGiveTheSameTwoPathCommand) {
  for (const char *text :
       {"wf_wbf=w.wbf\nwf_info=w.info\n", "wf_wbf=w.wbf\r\nwf_info=w.info\r\n",
        "\r\n\nwf_wbf=w.wbf\n\n\r\rwf_info=w.info", "wf_info=w.info\nwf_wbf=w.wbf"}) {
    // A new device starts with empty logs, so the exact comparisons below see one run; the
    // unsetenv calls make sure the values come from this text.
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
  Config("wf_cmd=c.txt\nwf_info=w.info\nwf_wbf=w.wbf\n");
  Run();
  EXPECT_EQ(Commands(),
            (Lines{"0\tupdate-wf /mnt/updatesd/w.wbf /mnt/updatesd/w.info /mnt/updatesd/c.txt "}));
  EXPECT_EQ(LogLines("update-wf"),
            (Lines{"/mnt/updatesd/w.wbf /mnt/updatesd/w.info /mnt/updatesd/c.txt"}));
}

// An empty value counts as missing, as in the first text. The third file is optional, but it
// cannot stand in for either of the other two.
TEST_F(WaveformTest, IncompleteSettingsRunNothing) {
  for (const char *text :
       {"wf_cmd=c\nwf_wbf=w\nwf_info=\n", "wf_wbf=w\n", "wf_cmd=c\nwf_info=i\n", "", "OTHER=1\n"}) {
    Recreate(Options());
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
  EXPECT_STREQ(getenv("OTHER"), "1");
}

TEST_F(WaveformTest, OnlyTheFirst2048BytesCount) {
  // The value of wf_info is cut by the 2048-byte limit, and used as cut.
  std::string text = "wf_wbf=w.wbf\n";
  // Pads so that exactly 10 bytes of the next line fit. The first line has 13 bytes, so 2020 "x"
  // are added and the text reaches 13 + 4 + 2020 + 1 = 2038; the last 10 bytes inside the limit
  // are "wf_info=ab".
  text += "PAD=" + std::string(2048 - text.size() - 4 - 1 - 10, 'x') + "\n";
  text += "wf_info=abcdefghijklmnop\n";
  ASSERT_GT(text.size(), 2048u);
  Config(text);
  Run();
  EXPECT_STREQ(getenv("wf_info"), "ab");
  EXPECT_EQ(Commands(), (Lines{"0\tupdate-wf /mnt/updatesd/w.wbf /mnt/updatesd/ab "}));
}

TEST_F(WaveformTest, ToolThatFailsStillCountsAsRun) {
  WriteFile("/devsim/update-wf-status", "3");
  Config("wf_wbf=w.wbf\nwf_info=w.info\n");
  // The output is the same as for a tool that succeeds, so the message tells that the command was
  // run, not how it ended.
  EXPECT_EQ(Run(), std::string(kTwoPaths) + " success !\n");
}

TEST_F(WaveformTest, CardCannotSetVariablesThatChooseWhatRuns) {
  const char *path = getenv("PATH");
  // Copied, because a later change to the environment may invalidate the pointer from getenv.
  const std::string pathBefore = path ? path : "";
  Config(
      "LD_PRELOAD=/mnt/updatesd/x.so\nPATH=/mnt/updatesd\nBASH_FUNC_x%%=() { id; }\n"
      "IFS=/\nnoequals\n1BAD=x\nOTHER=fine\n");
  const std::string out = Run();
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::string(getenv("PATH")), pathBefore);
  // OTHER is the last line of the file, so this shows that a refused line is skipped and the rest
  // is still read.
  EXPECT_STREQ(getenv("OTHER"), "fine");
  EXPECT_NE(out.find("LD_PRELOAD may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("IFS may not be set from the card"), std::string::npos) << out;
  EXPECT_NE(out.find("line without '=' skipped"), std::string::npos) << out;
}

TEST_F(WaveformTest, FileNamesMustBePlainNamesOnTheCard) {
  for (const char *name :
       {"$(reboot).wbf", "a;reboot", "/etc/passwd", "../x", "a/../b", "a//b", "a b", "./a", "a/"}) {
    Recreate(Options());
    // Set directly and not through the file, so the check on names is shown to cover inherited
    // values too.
    setenv("wf_wbf", name, 1);
    setenv("wf_info", "w.info", 1);
    Config("OTHER=1\n");
    const std::string out = Run();
    EXPECT_TRUE(Commands().empty()) << name;
    EXPECT_NE(out.find("is not a plain file name on the card"), std::string::npos) << name;
  }
  // A slash between names is allowed, and dots are refused only as a whole path component:
  // "a/../b" fails above, while "..a" and "a.." pass.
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
  // With 230 characters the command has 10 + 14 + 230 + 1 + 20 + 1 = 276, over the limit, while
  // the settings text stays far below 2048 bytes. The command is dropped whole, not cut.
  const std::string longName(230, 'a');
  Config("wf_wbf=" + longName + "\nwf_info=w.info\n");
  const std::string out = Run();
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(out, "wfconf.ini: waveform command longer than 255 characters, not run\n");
}

}  // namespace
