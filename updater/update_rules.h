// Which modules an update writes, and when it restarts between its stages:
// the decisions of the module update sequence and its walk through the two
// stages, without its texts, so that the package tool can tell what a run
// would do by the same rules and the same walk.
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

// A stage: steps [firstStep, endStep) of kUpdateSteps.
struct UpdateStage {
  int firstStep;
  int endStep;
  // At its start the reboot flag goes back to 0: the update is past its
  // restart, and the next start must not take itself for a continuation.
  bool clearsRebootFlag;
  // A normal run that wrote a step marked restartsBeforeSecondStage ends
  // after this stage: version block, reboot flag 1, restart.
  bool mayRestartAfter;
};

constexpr int kUpdateStageCount = 2;
extern const UpdateStage kUpdateStages[kUpdateStageCount];

enum class UpdateDecision { kWrite, kSkip, kWrongPackage };

// What a walk does at each point of the sequence; the updater prints and
// writes, the package tool explains. `index` is the step's row in
// kUpdateSteps.
class UpdateWalker {
 public:
  // A stage begins (each stage, the first one too).
  virtual void BeginStage(const UpdateStage &stage) = 0;
  // The step's decision; kWrongPackage ends the walk at once.
  virtual UpdateDecision Decide(int index) = 0;
  virtual void Skip(int index) = 0;
  // 1 when written; a negative code ends the walk, passed up unchanged.
  virtual int Write(int index) = 0;

 protected:
  ~UpdateWalker() = default;
};

enum class UpdateEnd {
  kComplete,        // every step handled: the version block is next
  kFirstStageStop,  // a normal run stops after the first stage and restarts
  kWrongPackage,    // the package is not for this device: restart, nothing more
  kWriteFailed,     // a write failed: the update fails with its code
};

struct UpdateWalk {
  UpdateEnd end;
  // The row the walk ended at: the deciding or failing step, the first step
  // of the stage not run, or kModuleCount when complete.
  int at;
  int result;  // the failed write's code; 1 otherwise
  int writes;  // steps written
};

// Walks the stages in order, asking `walker` at each point.
UpdateWalk WalkUpdate(int factoryMode, UpdateWalker *walker);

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
