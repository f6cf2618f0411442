// The fault plan's words, as the simulated device reads them from its file.
#include "sim/fault_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// One plan mixes the keywords with what a hand-written file may hold: a comment, a blank line, a
// CRLF ending after "3" and trailing blanks after "9". None of these may end up in a value or
// count as a fault.
TEST(FaultPlanTest, ReadsEveryLine) {
  const sim::FaultPlan plan = sim::ParseFaultPlan(
      "# a comment\n"
      "power-cut-at-write 7\n"
      "power-cut-at-flush 3\r\n"
      "power-cut-cache seeded 42\n"
      "held-open /dev/mmcblk0\n"
      "fsync-does-nothing\n"
      "corrupt-readback-of-write 5\n"
      "medium-corrupts-write 9  \n"
      "refuse-write 4\n"
      "fail-open /dev/mmcblk0p2\n"
      "\n"
      "rereads-differ /mnt/updatesd/update.pkg\n"
      "reopen-differs /mnt/updatesd/panel.wbf\n"
      "read-error /dev/mmcblk0p2 12\n"
      "read-error /mnt/updatesd/update.pkg 3\n"
      "card-removed 40\n"
      "count-reads /mnt/updatesd/other.pkg\n");
  EXPECT_EQ(plan.powerCutAtWrite, std::vector<int>{7});
  EXPECT_EQ(plan.powerCutAtFlush, std::vector<int>{3});
  // One line sets two fields here: "seeded" picks the model and the 42 after it becomes the seed.
  EXPECT_EQ(plan.cutModel, sim::CutModel::kSeeded);
  EXPECT_EQ(plan.cutSeed, 42u);
  EXPECT_EQ(plan.heldOpen, std::vector<std::string>{"/dev/mmcblk0"});
  EXPECT_TRUE(plan.fsyncDoesNothing);
  EXPECT_EQ(plan.corruptReadbackOfWrite, std::vector<int>{5});
  EXPECT_EQ(plan.mediumCorruptsWrite, std::vector<int>{9});
  EXPECT_EQ(plan.refuseWrite, std::vector<int>{4});
  EXPECT_EQ(plan.failOpen, std::vector<std::string>{"/dev/mmcblk0p2"});
  // A repeated keyword adds to its list and does not replace the earlier entry. The two read-error
  // lines therefore give two pairs in file order, each path with its own count.
  const std::vector<std::pair<std::string, int>> readErrors = {{"/dev/mmcblk0p2", 12},
                                                               {"/mnt/updatesd/update.pkg", 3}};
  EXPECT_EQ(plan.readError, readErrors);
  EXPECT_EQ(plan.reopenDiffers, std::vector<std::string>{"/mnt/updatesd/panel.wbf"});
  EXPECT_EQ(plan.cardRemoved, 40);
  EXPECT_EQ(plan.countReads, std::vector<std::string>{"/mnt/updatesd/other.pkg"});
  // Each call starts from a fresh plan, so the "lost" parsed here does not leak into the empty
  // plan on the next line, which shows the defaults.
  EXPECT_EQ(sim::ParseFaultPlan("power-cut-cache lost\n").cutModel, sim::CutModel::kLost);
  EXPECT_EQ(sim::ParseFaultPlan("").cutModel, sim::CutModel::kKept);
  EXPECT_FALSE(sim::ParseFaultPlan("").fsyncDoesNothing);
  // Preset to a text the parser would not produce, so the check below proves that a successful
  // parse clears the string and does not merely leave it alone.
  std::string error = "unset";
  sim::ParseFaultPlan("# nothing\n\n", &error);
  EXPECT_EQ(error, "");
}

// A plan is applied whole or not at all: a test must not pass on a fault it
// never had.
TEST(FaultPlanTest, RefusesEveryMistakeByItsLine) {
  const struct {
    const char *plan;
    const char *error;
  } kCases[] = {
      {"power-cut-at-wirte 3\n", "line 1: unknown fault 'power-cut-at-wirte'"},
      {"refuse-write 2\nheld-open\n", "line 2: '' is not an absolute path"},
      {"power-cut-cache Lost\n", "line 1: 'Lost' is no cache model (kept, lost or seeded SEED)"},
      {"power-cut-cache seeded\n", "line 1: 'seeded' is no cache model"},
      {"power-cut-cache seeded x1\n", "line 1: 'seeded x1' is no cache model"},
      {"held-open /dev/mmcblk1\n", "line 1: '/dev/mmcblk1' names no device"},
      {"held-open /dev/fb0\n", "line 1: '/dev/fb0' names no device"},
      {"power-cut-at-flush 0\n", "line 1: '0' is not a count from 1"},
      {"refuse-write 4x\n", "line 1: '4x' is not a count from 1"},
      {"fail-open dev/mmcblk0p2\n", "line 1: 'dev/mmcblk0p2' is not an absolute path"},
      {"fsync-does-nothing please\n", "line 1: unknown fault 'fsync-does-nothing'"},
      {"read-error /dev/mmcblk0\n", "line 1: '' is not a count from 1"},
      {"read-error 3\n", "line 1: '3' is not an absolute path"},
      {"read-error /dev/mmcblk0 0\n", "line 1: '0' is not a count from 1"},
      {"card-removed\n", "line 1: '' is not a count from 1"},
      {"card-removed -2\n", "line 1: '-2' is not a count from 1"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.plan);
    std::string error;
    sim::ParseFaultPlan(c.plan, &error);
    // Compares only the first strlen(c.error) characters, so a message may go on after the
    // expected text, as the cache model's list of choices does. An empty error, from a plan
    // wrongly accepted, still fails, being shorter than the prefix.
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error;
  }
}

}  // namespace
