// The endings of one run of the updater, as the desk tools name them and the
// exit statuses they give them: devsim run for the last run it made, updpkg
// plan for the run it predicts. 1 and 2 stay the tools' own (error, usage).
// Every help text and manual page that tells these numbers reads them here.
#pragma once

#include <string>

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
  bool predicted;  // updpkg plan can predict it (a power cut comes from outside)
};

constexpr RunEndingInfo kRunEndings[] = {
    {RunEnding::kSuccess, "success", 0, true},
    {RunEnding::kFailure, "failure", 3, true},
    {RunEnding::kFirstStage, "first-stage restart", 4, true},
    {RunEnding::kWrongPackage, "wrong-package restart", 5, true},
    {RunEnding::kVoltage, "voltage step", 6, true},
    {RunEnding::kPowerCut, "power cut", 7, false},
    {RunEnding::kBricked, "bricked", 8, false},
    {RunEnding::kNeedsFactoryStart, "needs the factory's start", 9, false},
};

constexpr const RunEndingInfo &EndingInfo(RunEnding ending) {
  return kRunEndings[static_cast<int>(ending)];
}

// "0 success, 3 failure, ..., 7 power cut": the endings with their statuses,
// for help texts; with `predictedOnly`, those plan can predict.
std::string RunEndingsText(bool predictedOnly);
