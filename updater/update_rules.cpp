#include "updater/update_rules.h"

#include <cstring>

// Sized by the header's kUpdateSteps[kModuleCount]: a step too many does not
// compile, a step too few is a step of slot 0 again, which EachSlotOnce refuses.
constexpr UpdateStep kUpdateSteps[] = {
    {kSlotOEMInfo, UpdateRule::kOEM, false},
    {kSlotBoot, UpdateRule::kVersion, true},
    {kSlotHardInfo, UpdateRule::kVersion, false},
    {kSlotRecKernel, UpdateRule::kVersion, true},
    {kSlotRecFileSystem, UpdateRule::kVersion, true},
    {kSlotKernel, UpdateRule::kPresence, false},
    {kSlotLogo, UpdateRule::kPresence, false},
    {kSlotFileSystem, UpdateRule::kPresence, false},
};

static_assert(sizeof kUpdateSteps / sizeof kUpdateSteps[0] == kModuleCount, "one step a module");

// Every slot is stepped on once.
static constexpr bool EachSlotOnce() {
  for (int slot = 0; slot < kModuleCount; ++slot) {
    int seen = 0;
    for (const UpdateStep &step : kUpdateSteps) seen += step.slot == slot ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(EachSlotOnce(), "every module has one step");

const UpdateStage kUpdateStages[kUpdateStageCount] = {
    {0, kFirstStageSteps, false, true},
    {kFirstStageSteps, kModuleCount, true, false},
};

// Example: a normal run that writes only row 1 finishes rows 2 to 4, then returns kFirstStageStop
// with at 5 and writes 1. In factory mode the same walk goes straight on to row 5.
UpdateWalk WalkUpdate(int factoryMode, UpdateWalker *walker) {
  bool needReboot = false;
  int writes = 0;
  for (const UpdateStage &stage : kUpdateStages) {
    walker->BeginStage(stage);
    for (int i = stage.firstStep; i < stage.endStep; ++i) {
      switch (walker->Decide(i)) {
        case UpdateDecision::kWrongPackage:
          return {UpdateEnd::kWrongPackage, i, 1, writes};
        case UpdateDecision::kSkip:
          walker->Skip(i);
          // Goes on to the next step of the for loop, past the Write call; the break below leaves
          // only the switch.
          continue;
        case UpdateDecision::kWrite:
          break;
      }
      const int result = walker->Write(i);
      if (result < 0) return {UpdateEnd::kWriteFailed, i, result, writes};
      ++writes;
      if (kUpdateSteps[i].restartsBeforeSecondStage) needReboot = true;
    }
    if (stage.mayRestartAfter && needReboot && !factoryMode) {
      return {UpdateEnd::kFirstStageStop, stage.endStep, 1, writes};
    }
  }
  return {UpdateEnd::kComplete, kModuleCount, 1, writes};
}

namespace {

constexpr const char *kFactoryProject = "FACTORY_SMT";
constexpr size_t kProjectOffset = 4;

bool SameText(const char *a, size_t aLength, const char *b, size_t bLength) {
  return aLength == bLength && memcmp(a, b, aLength) == 0;
}

}  // namespace

size_t ProjectNameLength(const char *field, size_t room) {
  const void *nul = memchr(field, '\0', room);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : room;
}

UpdateDecision DecideByVersion(UpdateRule rule, int factoryMode, int size, int builtinVersion,
                               int packageVersion) {
  // Tested before the mode, so factory mode does not write a module without data either.
  if (size < 1) return UpdateDecision::kSkip;
  if (rule == UpdateRule::kPresence || factoryMode) return UpdateDecision::kWrite;
  // Any difference counts: built-in 7 and package 5 gives a write. Refusing older versions is left
  // to CheckPackage.
  return builtinVersion != packageVersion ? UpdateDecision::kWrite : UpdateDecision::kSkip;
}

OEMDecision DecideOEM(int factoryMode, int size, int builtinVersion, int packageVersion,
                      const OEMInfoModule &device, const char *packageData) {
  if (size < 1) return {UpdateDecision::kSkip, false};
  if (factoryMode) return {UpdateDecision::kWrite, false};
  if (packageData == nullptr) return {UpdateDecision::kSkip, false};
  const size_t deviceLength = ProjectNameLength(device.project, sizeof device.project);
  // A device still carrying this project name takes any package's OEM info, whatever the versions.
  if (SameText(device.project, deviceLength, kFactoryProject, strlen(kFactoryProject))) {
    return {UpdateDecision::kWrite, true};
  }
  // The package's name sits in the same field of its OEM info data, which
  // may end before the field does.
  const size_t dataSize = static_cast<size_t>(size);
  // With 10 bytes of data the name has 6 bytes of room; with 4 or fewer it is empty and nothing
  // past the data is read.
  const char *project = dataSize > kProjectOffset ? packageData + kProjectOffset : "";
  const size_t room = dataSize > kProjectOffset ? dataSize - kProjectOffset : 0;
  const size_t projectLength =
      ProjectNameLength(project, room < sizeof device.project ? room : sizeof device.project);
  if (SameText(device.project, deviceLength, project, projectLength)) {
    return {DecideByVersion(UpdateRule::kVersion, 0, size, builtinVersion, packageVersion), true};
  }
  return {UpdateDecision::kWrongPackage, true};
}
