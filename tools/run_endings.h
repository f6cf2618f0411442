// The endings of one run of the updater, as the desk tools name them and the
// exit statuses they give them: devsim run for the last run it made, updpkg
// plan for the run it predicts. 1 and 2 stay the tools' own (error, usage).
#pragma once

enum class RunEnding {
  kSuccess,
  kFailure,
  kFirstStage,
  kWrongPackage,
  kVoltage,
  kPowerCut,
  // The device could not start at all, so no run was made: in normal mode a
  // brick; in factory mode the line starts it its own way.
  kBricked,
  kNeedsFactoryStart,
};

struct RunEndingInfo {
  RunEnding ending;
  const char *name;
  int status;
};

constexpr RunEndingInfo kRunEndings[] = {
    {RunEnding::kSuccess, "success", 0},
    {RunEnding::kFailure, "failure", 3},
    {RunEnding::kFirstStage, "first-stage restart", 4},
    {RunEnding::kWrongPackage, "wrong-package restart", 5},
    {RunEnding::kVoltage, "voltage step", 6},
    {RunEnding::kPowerCut, "power cut", 7},
    {RunEnding::kBricked, "bricked", 8},
    {RunEnding::kNeedsFactoryStart, "needs the factory's start", 9},
};

constexpr const RunEndingInfo &EndingInfo(RunEnding ending) {
  return kRunEndings[static_cast<int>(ending)];
}
