/*
 * Runs shell commands and reads the reboot flag on a simulated device. Return values and printed
 * text are checked against the fixture's logs, where a "commands" entry is the exit status, a tab
 * and the command text. The "sleep" log shows the waits between tries.
 */
#include "updater/shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/unit/common/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class ShellTest : public SimDeviceTest {};

TEST_F(ShellTest, CommandThatFailsRunsOnceAndReturnsItsStatus) {
  const int status = RunCmd("exit 1");
  // The result is a raw wait status, so it needs WEXITSTATUS; a negative one is an error code and
  // must be ruled out first.
  ASSERT_GE(status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(LogLines("commands"), (Lines{"1\texit 1"}));
  EXPECT_TRUE(LogLines("sleep").empty());
}

TEST_F(ShellTest, CommandTheShellCannotFindIsTriedTwiceWithTwoWaits) {
  EXPECT_EQ(RunCmd("no-such-command-anywhere"), -12);
  EXPECT_EQ(LogLines("commands"),
            (Lines{"127\tno-such-command-anywhere", "127\tno-such-command-anywhere"}));
  EXPECT_EQ(LogLines("sleep"), (Lines{"1", "1"}));
}

TEST_F(ShellTest, SuccessfulCommandReturnsZero) {
  EXPECT_EQ(RunCmd("true"), 0);
  EXPECT_EQ(LogLines("commands"), (Lines{"0\ttrue"}));
}

TEST_F(ShellTest, RebootFlagCountsOnlyItsFirstByte) {
  const struct {
    const char *content;
    bool set;
  } cases[] = {{"1\n", true}, {"0", false}, {"", false}, {"10", true}, {"01", false}};
  for (const auto &c : cases) {
    WriteFile(kRebootFlagFile, c.content);
    testing::internal::CaptureStdout();
    EXPECT_EQ(HasReboot(), c.set) << '"' << c.content << '"';
    const std::string out = testing::internal::GetCapturedStdout();
    const char first = c.content[0];
    // Building the byte by count keeps the NUL that empty content yields.
    EXPECT_EQ(out, std::string("reboot flag = ") + std::string(1, first) + " \n");
  }
}

TEST_F(ShellTest, MissingRebootFlagReadsAsNotSet) {
  ASSERT_EQ(remove(HostPath(kRebootFlagFile).c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(HasReboot());
  // The length is explicit because the literal holds a NUL: 14 + 1 + 2 = 17 bytes.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("reboot flag = \0 \n", 17));
}

}  // namespace
