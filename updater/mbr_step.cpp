#include "updater/mbr_step.h"

#include <cstdio>
#include <cstring>

#include "base/device_paths.h"
#include "partition/mbr.h"
#include "platform/os.h"
#include "storage/builtin_info.h"
#include "updater/shell.h"

namespace {

bool FormatRequested(int factoryMode, bool (*mayFormat)(const char *)) {
  if (factoryMode != 0) return true;
  return os::access(kFormatFlagFile, F_OK) == 0 &&
         (mayFormat == nullptr || mayFormat(kFormatFlagFile));
}

}  // namespace

int MBR(int factoryMode, bool (*mayFormat)(const char *)) {
  char size[256] = {0};
  snprintf(size, sizeof size, "%d", g_mmcblk);
  char name[] = "mbr";
  char fileOption[] = "-f";
  char device[sizeof kDiskDevice];
  memcpy(device, kDiskDevice, sizeof kDiskDevice);
  char sizeOption[] = "-s";
  char writeOption[] = "-w";
  char *argv[] = {name, fileOption, device, sizeOption, size, writeOption, nullptr};

  // No line end: the tool's first line follows on this one.
  printf("%s %s %s %s %s %s", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
  mbr_main(6, argv);

  // Let the kernel settle after re-reading the table, and the disk after the write.
  os::sleep(1);
  os::sync();
  os::sleep(1);

  if (!FormatRequested(factoryMode, mayFormat)) return 1;

  char command[256] = {0};
  snprintf(command, sizeof command, "/sbin/mkdosfs -F 32 %sp1", kDiskDevice);
  // The command's own output must not overtake what this run has printed.
  fflush(stdout);
  if (RunCmd(command) < 0) {
    printf("run %s error\n", command);
    return 1;
  }
  printf("%s success!", command);
  return 1;
}
