#include "updater/update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/display.h"
#include "display/eink.h"
#include "package/update_package.h"
#include "platform/os.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "updater/shell.h"
#include "updater/waveform.h"

namespace {

enum class Rule {
  kOEM,       // the OEM rules: presence, then the project test in normal mode
  kVersion,   // write when present and (factory mode or the version differs)
  kPresence,  // write when present
};

// One section of the sequence. The texts differ in their spacing from
// section to section and are kept exactly as each section prints them.
struct Section {
  int slot;
  const char *header;
  const char *sizeLine;
  const char *builtinLine;  // nullptr: the built-in version is not read
  const char *packageLine;
  Rule rule;
  const char *skipLine;  // nullptr: a skip writes nothing
  const char *writeLine;
  bool needsReboot;  // a first-stage module that makes the run stop and restart
};

// The first five sections are the first stage, the last three the second.
constexpr int kFirstStageSections = 5;
const Section kSections[] = {
    {kSlotOEMInfo, "\n\n[ OEM info ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", Rule::kOEM, "No OEM info data in update package.",
     "..........Updating OEMinfo...", false},
    {kSlotBoot, "\n\n[ Boot ]", "Size \t = %d\n", "Built-in Version = %d\n",
     "Package Version  = %d\n", Rule::kVersion, "No data or Boot isnt changed,dont update.\n",
     "Updating boot...\n", true},
    {kSlotHardInfo, "\n\n[ Hard info ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", Rule::kVersion, "No data or Hardinfo isnt changed,dont update.\n",
     "......... Updating hardinfo...", false},
    {kSlotRecKernel, "\n\n[ REC Kernel  ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", Rule::kVersion, "No data or RecKernel isnt changed,dont update.",
     "..........Updating RecKernel...", true},
    {kSlotRecFileSystem, "\n\n[ REC FS  ]", "Size \t\t = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", Rule::kVersion,
     "No data or RecFileSystem isnt changed,dont update.", "..........Updating RecFileSystem...",
     true},
    {kSlotKernel, "\n\n[ Kernel  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     Rule::kPresence, nullptr, "........Updating Kernel...", false},
    {kSlotLogo, "\n\n[ LOGO  ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", Rule::kPresence, "No data or Logo isnt changed,dont update.",
     ".......Updating Logo...", false},
    {kSlotFileSystem, "\n\n[ FS  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     Rule::kPresence, nullptr, ".......Updating FileSystem...", false},
};

constexpr const char *kFactoryProject = "FACTORY_SMT";
constexpr size_t kProjectOffset = 4;

enum class Decision { kWrite, kSkip, kWrongPackage };

// The text of a project-name field: up to its first NUL or its end.
size_t FieldLength(const char *field, size_t room) {
  const void *nul = memchr(field, '\0', room);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : room;
}

bool SameText(const char *a, size_t aLength, const char *b, size_t bLength) {
  return aLength == bLength && memcmp(a, b, aLength) == 0;
}

Decision DecideOEM(int factoryMode, int size, int builtinVersion, int packageVersion) {
  if (size < 1) return Decision::kSkip;
  if (factoryMode) return Decision::kWrite;
  const char *data = g_updatePackageInfo->GetOEMInfoData();
  if (data == nullptr) return Decision::kSkip;
  puts("update pacakage has oeminfo");
  const OEMInfoModule device = g_builtinInfo->GetOEMInfoModule();
  const size_t deviceLength = FieldLength(device.project, sizeof device.project);
  printf("builtin oeminfo\nproject:%.*s\n", static_cast<int>(deviceLength), device.project);
  if (SameText(device.project, deviceLength, kFactoryProject, strlen(kFactoryProject))) {
    return Decision::kWrite;
  }
  // The package's name sits at the same place of its OEM info data, which
  // may be shorter than the record.
  const size_t dataSize = static_cast<size_t>(size);
  const char *packageProject = dataSize > kProjectOffset ? data + kProjectOffset : "";
  const size_t packageLength =
      dataSize > kProjectOffset ? FieldLength(packageProject, dataSize - kProjectOffset) : 0;
  if (SameText(device.project, deviceLength, packageProject, packageLength)) {
    return builtinVersion != packageVersion ? Decision::kWrite : Decision::kSkip;
  }
  return Decision::kWrongPackage;
}

Decision Decide(const Section &section, int factoryMode, int size, int builtinVersion,
                int packageVersion) {
  switch (section.rule) {
    case Rule::kOEM:
      return DecideOEM(factoryMode, size, builtinVersion, packageVersion);
    case Rule::kVersion:
      return size >= 1 && (factoryMode || builtinVersion != packageVersion) ? Decision::kWrite
                                                                            : Decision::kSkip;
    case Rule::kPresence:
      return size >= 1 ? Decision::kWrite : Decision::kSkip;
  }
  return Decision::kSkip;
}

// Ends the process: the device restarts and nothing more of this run happens.
[[noreturn]] void RestartNow() {
  fflush(stdout);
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
  fflush(stdout);
  os::system("echo 1 > /sys/class/misc/reboot-flag/reboot");
  os::sync();
  RestartNow();
}

// Returns 1 when the module was written, 0 when it was skipped, or the
// writer's negative code.
int RunSection(const Section &section, int factoryMode, FILE *package) {
  puts(section.header);
  const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(section.slot);
  const int size = record.size;
  const int packageVersion = record.version;
  const int builtinVersion = g_builtinInfo->GetVersion(section.slot);
  printf(section.sizeLine, size);
  if (section.builtinLine != nullptr) printf(section.builtinLine, builtinVersion);
  printf(section.packageLine, packageVersion);

  switch (Decide(section, factoryMode, size, builtinVersion, packageVersion)) {
    case Decision::kWrongPackage:
      WrongPackageRestart();
    case Decision::kSkip:
      // The OEM section names only a missing module; its other skips are silent.
      if (section.skipLine != nullptr && (section.rule != Rule::kOEM || size < 1)) {
        puts(section.skipLine);
      }
      return 0;
    case Decision::kWrite:
      break;
  }
  puts(section.writeLine);
  fseek(package, record.offset, SEEK_SET);
  const int result = g_builtinInfo->UpdateModule(kModules[section.slot], package, size);
  if (result < 0) return result;
  g_builtinInfo->SetVersion(section.slot, packageVersion);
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
  if (package == nullptr) return -15;
  g_updatePackageInfo->Init(package);

  bool needReboot = false;
  int index = 0;
  for (const Section &section : kSections) {
    if (index++ == kFirstStageSections) {
      if (needReboot && !factoryMode) FirstStageStop(package);
      fflush(stdout);
      os::system("echo 0 > /sys/class/misc/reboot-flag/reboot");
    }
    const int result = RunSection(section, factoryMode, package);
    if (result < 0) {
      fclose(package);
      return result;
    }
    if (result == 1 && section.needsReboot) needReboot = true;
  }
  puts("......Updating Version...");
  g_builtinInfo->UpdateVersion();
  fclose(package);
  return 1;
}
