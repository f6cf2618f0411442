// Which modules an update writes, and when it restarts between its stages:
// the decisions of the module update sequence without its texts, so that the
// package tool can tell what a run would do by the same rules.
#pragma once

#include "storage/builtin_info.h"
#include "storage/modules.h"

enum class UpdateRule {
  kOEM,       // present, then in normal mode the project test
  kVersion,   // present and (factory mode or the versions differ)
  kPresence,  // present
};

struct UpdateStep {
  int slot;
  UpdateRule rule;
  bool restartsBeforeSecondStage;  // a write of it ends a normal run after the first stage
};

// In the order of the sequence; the first kFirstStageSteps are the first stage.
constexpr int kFirstStageSteps = 5;
extern const UpdateStep kUpdateSteps[kModuleCount];

enum class UpdateDecision { kWrite, kSkip, kWrongPackage };

struct OEMDecision {
  UpdateDecision decision;
  // Normal mode with OEM info data in the package: the project test was made.
  bool projectTested;
};

// `size` is the module's size in the package; below 1 means no data.
UpdateDecision DecideByVersion(UpdateRule rule, int factoryMode, int size, int builtinVersion,
                               int packageVersion);

// `packageData` is the package's OEM info data of `size` bytes, or nullptr.
OEMDecision DecideOEM(int factoryMode, int size, int builtinVersion, int packageVersion,
                      const OEMInfoModule &device, const char *packageData);

// Length of a project-name field's text: up to its first NUL or its end.
size_t ProjectNameLength(const char *field, size_t room);
