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

[[noreturn]] void WrongPackageRestart() {
  puts("Wrong update package!");
  epd_display("Warning: Wrong update package!\nRebooting ...\n");
  RestartNow();
}

[[noreturn]] void FirstStageStop(FILE *package) {
  puts("Updating Version...");
  g_builtinInfo->UpdateVersion();
  fclose(package);
  epd_display("To be continued, don't do anything!\n");
  SetRebootFlag(1);
  os::sync();
  RestartNow();
}

// Returns 1 when the module was written, 0 when it was skipped, or the
// writer's negative code.
int RunSection(const UpdateStep &step, const SectionTexts &texts, int factoryMode, FILE *package) {
  puts(texts.header);
  const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(step.slot);
  const int size = record.size;
  const int packageVersion = record.version;
  const int builtinVersion = g_builtinInfo->GetVersion(step.slot);
  printf(texts.sizeLine, size);
  if (texts.builtinLine != nullptr) printf(texts.builtinLine, builtinVersion);
  printf(texts.packageLine, packageVersion);

  const UpdateDecision decision =
      step.rule == UpdateRule::kOEM
          ? DecideOEMSection(factoryMode, size, builtinVersion, packageVersion)
          : DecideByVersion(step.rule, factoryMode, size, builtinVersion, packageVersion);
  switch (decision) {
    case UpdateDecision::kWrongPackage:
      WrongPackageRestart();
    case UpdateDecision::kSkip:
      // The OEM section names only a missing module; its other skips are silent.
      if (texts.skipLine != nullptr && (step.rule != UpdateRule::kOEM || size < 1)) {
        puts(texts.skipLine);
      }
      return 0;
    case UpdateDecision::kWrite:
      break;
  }
  puts(texts.writeLine);
  fseek(package, record.offset, SEEK_SET);
  const int result = g_builtinInfo->UpdateModule(kModules[step.slot], package, size);
  if (result < 0) return result;
  g_builtinInfo->SetVersion(step.slot, packageVersion);
  return 1;
}

}  // namespace

int Update(int factoryMode, const char *updateFile) {
  g_updatePackageInfo = new (std::nothrow) UpdatePackageInfoGetter();
  if (g_updatePackageInfo == nullptr) {
    puts("out of memory for the package reader");
    return kErrNoMemory;
  }
  RunWaveformStep();
  if (factoryMode) eink_init();

  FILE *package = os::fopen(updateFile, "r+");
  if (package == nullptr) return kErrPackageOpen;
  g_updatePackageInfo->Init(package);

  bool needReboot = false;
  for (int i = 0; i < kModuleCount; ++i) {
    if (i == kFirstStageSteps) {
      if (needReboot && !factoryMode) FirstStageStop(package);
      SetRebootFlag(0);
    }
    const UpdateStep &step = kUpdateSteps[i];
    const int result = RunSection(step, kSections[i], factoryMode, package);
    if (result < 0) {
      fclose(package);
      return result;
    }
    if (result == 1 && step.restartsBeforeSecondStage) needReboot = true;
  }
  puts("......Updating Version...");
  g_builtinInfo->UpdateVersion();
  fclose(package);
  return 1;
}
