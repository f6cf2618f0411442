#include "updater/update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/device_paths.h"
#include "base/results.h"
#include "display/display.h"
#include "display/eink.h"
#include "package/update_package.h"
#include "platform/os.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "updater/battery.h"
#include "updater/builtin_keys.h"
#include "updater/package_gate.h"
#include "updater/shell.h"
#include "updater/update_rules.h"
#include "updater/waveform.h"

namespace {

// The texts of one section. They differ in their spacing from section to
// section and are kept exactly as each section prints them.
struct SectionTexts {
  const char *header;
  const char *sizeLine;
  const char *builtinLine;  // nullptr: the built-in version is not shown
  const char *packageLine;
  const char *skipLine;  // nullptr: a skip writes nothing
  const char *writeLine;
};

// Row i belongs to kUpdateSteps[i].
const SectionTexts kSections[] = {
    {"\n\n[ OEM info ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n",
     "No OEM info data in update package.", "..........Updating OEMinfo..."},
    {"\n\n[ Boot ]", "Size \t = %d\n", "Built-in Version = %d\n", "Package Version  = %d\n",
     "No data or Boot isnt changed,dont update.\n", "Updating boot...\n"},
    {"\n\n[ Hard info ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n",
     "No data or Hardinfo isnt changed,dont update.\n", "......... Updating hardinfo..."},
    {"\n\n[ REC Kernel  ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "No data or RecKernel isnt changed,dont update.",
     "..........Updating RecKernel..."},
    {"\n\n[ REC FS  ]", "Size \t\t = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n",
     "No data or RecFileSystem isnt changed,dont update.", "..........Updating RecFileSystem..."},
    {"\n\n[ Kernel  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n", nullptr,
     "........Updating Kernel..."},
    {"\n\n[ LOGO  ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n",
     "No data or Logo isnt changed,dont update.", ".......Updating Logo..."},
    {"\n\n[ FS  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n", nullptr,
     ".......Updating FileSystem..."},
};
static_assert(sizeof kSections / sizeof kSections[0] == kModuleCount, "one row a step");

// The OEM rules, with the lines of the project test.
UpdateDecision DecideOEMSection(int factoryMode, int size, int builtinVersion, int packageVersion) {
  const OEMInfoModule device = g_builtinInfo->GetOEMInfoModule();
  const OEMDecision d = DecideOEM(factoryMode, size, builtinVersion, packageVersion, device,
                                  g_updatePackageInfo->GetOEMInfoData());
  if (d.projectTested) {
    puts("update pacakage has oeminfo");
    printf("builtin oeminfo\nproject:%.*s\n",
           static_cast<int>(ProjectNameLength(device.project, sizeof device.project)),
           device.project);
  }
  return d.decision;
}

// "echo N > " the reboot flag file: N is 1 when the next start continues
// after the first stage.
void SetRebootFlag(int flag) {
  char command[128] = {0};
  snprintf(command, sizeof command, "echo %d > %s", flag, kRebootFlagFile);
  os::system(command);
}

// Ends the process: the device restarts and nothing more of this run happens.
[[noreturn]] void RestartNow() {
  os::system("reboot");
  eink_deinit();
  exit(0);
}

// The package opened and checked, when a build with keys did so before the
// card's other requests; Update then goes on from it.
struct CheckedPackage {
  FILE *file = nullptr;
  SlotDigests digests;
};
CheckedPackage g_checked;

int OpenAndCheck(int factoryMode, const char *updateFile) {
  FILE *package = OpenPackage(updateFile);
  if (package == nullptr) return kErrPackageOpen;
  g_updatePackageInfo->Init(package);
  const int checked = CheckPackage(factoryMode, package, BuiltinKeys(), &g_checked.digests,
                                   BuiltinKeys().count > 0 && RefusesDowngrades());
  if (checked < 0) {
    fclose(package);
    return checked;
  }
  g_checked.file = package;
  return 1;
}

// Whether a normal run's first stage writes Boot, by the Boot section's rule.
bool FirstStageWritesBoot(int factoryMode) {
  const UpdatePackageInfoGetter::Package &boot = g_updatePackageInfo->GetRecord(kSlotBoot);
  return !factoryMode && DecideByVersion(UpdateRule::kVersion, factoryMode, boot.size,
                                         g_builtinInfo->GetVersion(kSlotBoot),
                                         boot.version) == UpdateDecision::kWrite;
}

bool NewReader() {
  g_updatePackageInfo = new (std::nothrow) UpdatePackageInfoGetter();
  if (g_updatePackageInfo == nullptr) puts("out of memory for the package reader");
  return g_updatePackageInfo != nullptr;
}

[[noreturn]] void WrongPackageRestart() {
  puts("Wrong update package!");
  epd_display("Warning: Wrong update package!\nRebooting ...\n");
  RestartNow();
}

// A version block that is not on the medium is a failure: the modules are
// written, but the device would not know it, and a factory line would ship
// it as done.
int RecordVersions(const char *line) {
  puts(line);
  const int rc = g_builtinInfo->UpdateVersion();
  if (rc >= 0) return rc;
  printf("\n\n!!!!!!!!!  ERROR : the version block is not written (%d) !!!!!\n\n", rc);
  epd_display("!  ERROR: version not saved!  !\n");
  return rc;
}

// Returns only when the version block cannot be written: its code.
int FirstStageStop(FILE *package) {
  const int recorded = RecordVersions("Updating Version...");
  if (recorded < 0) {
    fclose(package);
    return recorded;
  }
  fclose(package);
  epd_display("To be continued, don't do anything!\n");
  SetRebootFlag(1);
  os::sync();
  RestartNow();
}

// The sequence with its texts: each section prints its header and versions,
// then its skip or write line; a write goes through the verified writer and
// records the package's version in memory.
class SectionWalker final : public UpdateWalker {
 public:
  SectionWalker(int factoryMode, FILE *package, const SlotDigests &digests)
      : factoryMode_(factoryMode), package_(package), digests_(digests) {}

  void BeginStage(const UpdateStage &stage) override {
    if (stage.clearsRebootFlag) SetRebootFlag(0);
  }

  UpdateDecision Decide(int index) override {
    const UpdateStep &step = kUpdateSteps[index];
    const SectionTexts &texts = kSections[index];
    puts(texts.header);
    const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(step.slot);
    const int builtinVersion = g_builtinInfo->GetVersion(step.slot);
    printf(texts.sizeLine, record.size);
    if (texts.builtinLine != nullptr) printf(texts.builtinLine, builtinVersion);
    printf(texts.packageLine, record.version);
    return step.rule == UpdateRule::kOEM
               ? DecideOEMSection(factoryMode_, record.size, builtinVersion, record.version)
               : DecideByVersion(step.rule, factoryMode_, record.size, builtinVersion,
                                 record.version);
  }

  void Skip(int index) override {
    const UpdateStep &step = kUpdateSteps[index];
    const char *line = kSections[index].skipLine;
    // The OEM section names only a missing module; its other skips are silent.
    if (line != nullptr &&
        (step.rule != UpdateRule::kOEM || g_updatePackageInfo->GetRecord(step.slot).size < 1)) {
      puts(line);
    }
  }

  int Write(int index) override {
    const UpdateStep &step = kUpdateSteps[index];
    const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(step.slot);
    puts(kSections[index].writeLine);
    fseeko(package_, record.offset, SEEK_SET);
    const int result = g_builtinInfo->UpdateModule(kModules[step.slot], package_, record.size,
                                                   digests_.Of(step.slot));
    if (result < 0) return result;
    g_builtinInfo->SetVersion(step.slot, record.version);
    return 1;
  }

 private:
  int factoryMode_;
  FILE *package_;
  const SlotDigests &digests_;
};

}  // namespace

int CheckPackageFirst(int factoryMode, const char *updateFile) {
  if (!NewReader()) return kErrNoMemory;
  return OpenAndCheck(factoryMode, updateFile);
}

int Update(int factoryMode, const char *updateFile) {
  const bool checkedFirst = g_checked.file != nullptr;
  if (!checkedFirst && !NewReader()) return kErrNoMemory;
  RunWaveformStep();
  if (factoryMode) eink_init();

  if (!checkedFirst) {
    const int checked = OpenAndCheck(factoryMode, updateFile);
    if (checked < 0) return checked;
  }
  FILE *package = g_checked.file;
  g_checked.file = nullptr;
  if (FirstStageWritesBoot(factoryMode)) {
    const int charged = CheckBatteryForBoot();
    if (charged < 0) {
      fclose(package);
      return charged;
    }
  }

  SectionWalker sections(factoryMode, package, g_checked.digests);
  const UpdateWalk walk = WalkUpdate(factoryMode, &sections);
  switch (walk.end) {
    case UpdateEnd::kFirstStageStop:
      return FirstStageStop(package);
    case UpdateEnd::kWrongPackage:
      WrongPackageRestart();
    case UpdateEnd::kWriteFailed:
      fclose(package);
      return walk.result;
    case UpdateEnd::kComplete:
      break;
  }
  const int recorded = RecordVersions("......Updating Version...");
  fclose(package);
  return recorded < 0 ? recorded : 1;
}
