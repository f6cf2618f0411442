/*
 * Tests the decisions behind an update without any device: whether one module is written, whether
 * a package fits the device's project, and how the walk through the steps ends. The decision
 * functions are fed tables of plain values. The walk gets a scripted walker that answers from a
 * string of letters and records its calls as a trace, so one string comparison checks both the
 * order of the calls and the point where they stop.
 */
#include "updater/update_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies at most the field's size, so a name that fills the field is stored without a terminating
// NUL.
OEMInfoModule Device(const std::string &project) {
  OEMInfoModule record;
  memcpy(record.project, project.data(), std::min(project.size(), sizeof record.project));
  return record;
}

// OEM info data as a package carries it: 4 bytes, then the project name.
std::string Data(const std::string &project, size_t size = 68) {
  // The resize pads or cuts: Data("B") is 5 bytes and 63 NULs, while Data("", 4) keeps just the
  // leading 4 bytes and has no name at all.
  std::string data = "OEM1" + project;
  data.resize(size, '\0');
  return data;
}

// A size of zero or less skips under both rules, even in factory mode. With data there, kVersion
// writes when the versions differ or factory mode is on, while kPresence writes even at equal
// versions.
TEST(UpdateRulesTest, VersionAndPresenceRules) {
  const struct {
    UpdateRule rule;
    int factory, size, builtin, package;
    UpdateDecision expected;
  } cases[] = {
      {UpdateRule::kVersion, 0, 10, 1, 2, UpdateDecision::kWrite},
      {UpdateRule::kVersion, 0, 10, 2, 2, UpdateDecision::kSkip},
      {UpdateRule::kVersion, 1, 10, 2, 2, UpdateDecision::kWrite},
      {UpdateRule::kVersion, 1, 0, 1, 2, UpdateDecision::kSkip},
      {UpdateRule::kVersion, 0, -5, 1, 2, UpdateDecision::kSkip},
      {UpdateRule::kPresence, 0, 1, 2, 2, UpdateDecision::kWrite},
      {UpdateRule::kPresence, 0, 0, 1, 2, UpdateDecision::kSkip},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DecideByVersion(c.rule, c.factory, c.size, c.builtin, c.package), c.expected)
        << c.factory << " " << c.size << " " << c.builtin << " " << c.package;
  }
}

// Outside factory mode the project is compared before the versions matter. FACTORY_SMT accepts
// another project even at equal versions 3 and 3; a matching name leaves the choice to the
// versions; a differing name is a wrong package. The comparison is exact, so case and a longer
// name both count. Four bytes of data give an empty name, which equals the empty name of a device
// without info, and versions 0 and 1 then lead to a write.
TEST(UpdateRulesTest, OEMProjectTest) {
  const std::string name63(63, 'p');
  const std::string name64(64, 'q');
  const struct {
    const char *what;
    int factory;
    std::string device;
    std::string data;  // "" : no OEM data loaded
    int builtin, package;
    UpdateDecision expected;
    bool tested;
  } cases[] = {
      {"factory writes without a test", 1, "A", Data("B"), 1, 1, UpdateDecision::kWrite, false},
      {"no data loaded", 0, "A", "", 1, 2, UpdateDecision::kSkip, false},
      {"fresh device", 0, "FACTORY_SMT", Data("B"), 3, 3, UpdateDecision::kWrite, true},
      {"same project, new version", 0, "A", Data("A"), 1, 2, UpdateDecision::kWrite, true},
      {"same project, same version", 0, "A", Data("A"), 2, 2, UpdateDecision::kSkip, true},
      {"other project", 0, "A", Data("B"), 1, 2, UpdateDecision::kWrongPackage, true},
      {"case counts", 0, "abc", Data("ABC"), 1, 2, UpdateDecision::kWrongPackage, true},
      {"prefix is not equal", 0, "Velmora", Data("Velmora-6"), 1, 2, UpdateDecision::kWrongPackage,
       true},
      {"device without info", 0, "", Data("A"), 0, 1, UpdateDecision::kWrongPackage, true},
      {"data too short for a name", 0, "", Data("", 4), 0, 1, UpdateDecision::kWrite, true},
      {"name ends with the data", 0, "AB", "OEM1AB", 0, 1, UpdateDecision::kWrite, true},
      {"name of 63 characters", 0, name63, Data(name63), 0, 1, UpdateDecision::kWrite, true},
      // Without a NUL both names end with their 64-byte field.
      {"names that fill the field", 0, name64, Data(name64 + "tail", 100), 0, 1,
       UpdateDecision::kWrite, true},
  };
  for (const auto &c : cases) {
    // An empty string is passed as a null pointer with the usual size of 68, so that row is
    // skipped for its missing data and not for its size.
    const OEMDecision d =
        DecideOEM(c.factory, c.data.empty() ? 68 : static_cast<int>(c.data.size()), c.builtin,
                  c.package, Device(c.device), c.data.empty() ? nullptr : c.data.data());
    EXPECT_EQ(d.decision, c.expected) << c.what;
    EXPECT_EQ(d.projectTested, c.tested) << c.what;
  }
  // The reverse of the row without data: the pointer is set, but a size of 0 still skips.
  EXPECT_EQ(DecideOEM(0, 0, 1, 2, Device("A"), "x").decision, UpdateDecision::kSkip);
}

TEST(UpdateRulesTest, StepsFollowTheSequenceOrder) {
  const int order[] = {kSlotOEMInfo,       kSlotBoot,   kSlotHardInfo, kSlotRecKernel,
                       kSlotRecFileSystem, kSlotKernel, kSlotLogo,     kSlotFileSystem};
  for (int i = 0; i < kModuleCount; ++i) {
    EXPECT_EQ(kUpdateSteps[i].slot, order[i]);
    const int slot = kUpdateSteps[i].slot;
    // Writing one of these three ends a normal run after the first stage; HardInfo and OEMInfo are
    // in that stage too but do not cause a stop.
    EXPECT_EQ(kUpdateSteps[i].restartsBeforeSecondStage,
              slot == kSlotBoot || slot == kSlotRecKernel || slot == kSlotRecFileSystem);
  }
}

// Answers every decision from a table and notes each call.
class ScriptedWalker final : public UpdateWalker {
 public:
  // Decisions hold one letter for each step, indexed by step and not by slot. A failAt of -1
  // matches no step, so every write succeeds.
  ScriptedWalker(std::string decisions, int failAt) : decisions_(decisions), failAt_(failAt) {}
  void BeginStage(const UpdateStage &stage) override {
    // A stage shows as its first step, with "c" if it clears the reboot flag: "[5c]" is the second
    // stage.
    trace += "[" + std::to_string(stage.firstStep) + (stage.clearsRebootFlag ? "c" : "") + "]";
  }
  UpdateDecision Decide(int index) override {
    // The letter is noted before the answer, so the step that ends a walk with a wrong package
    // still shows in the trace.
    trace += decisions_[index];
    if (decisions_[index] == 'x') return UpdateDecision::kWrongPackage;
    return decisions_[index] == 'w' ? UpdateDecision::kWrite : UpdateDecision::kSkip;
  }
  void Skip(int) override { trace += "-"; }
  int Write(int index) override {
    trace += "+";
    // Any value but 1 would do less here: the walk must hand back exactly this code as its result.
    return index == failAt_ ? -16 : 1;
  }
  std::string trace;

 private:
  std::string decisions_;
  int failAt_;
};

TEST(UpdateRulesTest, WalkGoesThroughBothStagesAndEndsWhereTheUpdateEnds) {
  // Steps: OEMInfo Boot HardInfo RecKernel RecFileSystem | Kernel Logo FileSystem.
  // Decisions: w write, s skip, x wrong package.
  const struct {
    const char *what;
    int factory;
    const char *decisions;
    int failAt;
    UpdateEnd end;
    int at, result, writes;
    const char *trace;
  } cases[] = {
      {"nothing of the first stage restarts", 0,
       "ssw"
       "ss"
       "www",
       -1, UpdateEnd::kComplete, 8, 1, 4, "[0]s-s-w+s-s-[5c]w+w+w+"},
      {"Boot written: stop after the first stage", 0,
       "swsss"
       "www",
       -1, UpdateEnd::kFirstStageStop, 5, 1, 1, "[0]s-w+s-s-s-"},
      {"RecFileSystem written: stop too", 0,
       "ssssw"
       "www",
       -1, UpdateEnd::kFirstStageStop, 5, 1, 1, "[0]s-s-s-s-w+"},
      {"factory mode goes on", 1,
       "wwwww"
       "sss",
       -1, UpdateEnd::kComplete, 8, 1, 5, "[0]w+w+w+w+w+[5c]s-s-s-"},
      {"wrong package ends at once", 0,
       "xwwww"
       "www",
       -1, UpdateEnd::kWrongPackage, 0, 1, 0, "[0]x"},
      {"a failed write ends with its code", 0,
       "wwwss"
       "www",
       2, UpdateEnd::kWriteFailed, 2, -16, 2, "[0]w+w+w+"},
      {"a failure in the second stage too", 1,
       "sssss"
       "wws",
       6, UpdateEnd::kWriteFailed, 6, -16, 1, "[0]s-s-s-s-s-[5c]w+w+"},
  };
  for (const auto &c : cases) {
    // Each case needs a new walker, because the trace only grows.
    ScriptedWalker walker(c.decisions, c.failAt);
    const UpdateWalk walk = WalkUpdate(c.factory, &walker);
    EXPECT_EQ(walk.end, c.end) << c.what;
    EXPECT_EQ(walk.at, c.at) << c.what;
    EXPECT_EQ(walk.result, c.result) << c.what;
    EXPECT_EQ(walk.writes, c.writes) << c.what;
    EXPECT_EQ(walker.trace, c.trace) << c.what;
  }
}

}  // namespace
