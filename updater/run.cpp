#include "updater/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/device_paths.h"
#include "build_version.h"
#include "display/display.h"
#include "display/eink.h"
#include "package/update_package.h"
#include "partition/mbr.h"
#include "platform/os.h"
#include "storage/builtin_info.h"
#include "updater/builtin_keys.h"
#include "updater/led.h"
#include "updater/package_gate.h"
#include "updater/sector_count.h"
#include "updater/update.h"

namespace {

constexpr size_t kPathRoom = 256;

// Also called when a failure comes before either object exists; deleting a null pointer does
// nothing.
void FreeTheRun() {
  delete g_builtinInfo;
  g_builtinInfo = nullptr;
  delete g_updatePackageInfo;
  g_updatePackageInfo = nullptr;
}

int SuccessEnding(int factoryMode) {
  FreeTheRun();
  os::sync();
  puts(
      "----------------------------------------------\n\n"
      "------               The End         ---------\n\n"
      "----------------------------------------------\n");
  epd_display(
      "\n----------------------------\n\n"
      "------    The End    -------\n\n"
      "----------------------------\n\n");
  eink_deinit();
  if (factoryMode) {
    led_on();
  } else {
    os::system("reboot");
  }
  return 1;
}

// Only normal mode restarts here; in factory mode the fast flash stays on to show the result. The
// return value is 1 as in SuccessEnding, so the exit status does not tell the two apart.
int FailureEnding(int factoryMode) {
  FreeTheRun();
  if (factoryMode) {
    led_flash_4hz();
    eink_deinit();
  } else {
    eink_deinit();
    os::system("reboot");
  }
  return 1;
}

}  // namespace

int updater_main(int argc, char **argv) {
  // A bad command line touches nothing: a restart on it would only loop.
  if (argc < 3) {
    fprintf(stderr, "usage: %s FACTORY_MODE UPDATE_PACKAGE\n", argc > 0 ? argv[0] : "updater");
    return 1;
  }
  if (strlen(argv[2]) >= kPathRoom) {
    fprintf(stderr, "%s: update package path longer than %zu characters\n", argv[0], kPathRoom - 1);
    return 1;
  }
  // Each line reaches the log before the next command runs, and survives a
  // restart that ends the process.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  printf("\n\n----------\n%s:\n%s.%s\n------------\n\n", argv[0], UPDATER_BUILD_DATE,
         UPDATER_BUILD_TIME);
  const int factoryMode = LeadingInt(argv[1]);
  char updateFile[kPathRoom] = {0};
  memcpy(updateFile, argv[2], strlen(argv[2]));
  printf("factoryMode : %d\n", factoryMode);
  printf("updateFile : %s\n", updateFile);

  eink_init();
  epd_display("\n\n--Updater Version--:%s-%s\n", UPDATER_BUILD_DATE, UPDATER_BUILD_TIME);

  if (os::access(kVoltageFlagFile, F_OK) == 0) {
    epd_display("Adjusting the voltage !\n");
    epd_display("I will not reboot!\n");
    eink_deinit();
    return 0;
  }

  led_flash_1hz();
  errno = 0;
  if (os::access(kDiskDevice, F_OK) != 0) {
    const char *reason = errno != 0 ? strerror(errno) : "cannot be opened";
    printf("cannot open the built-in memory %s: %s\n", kDiskDevice, reason);
    epd_display("Cannot open the built-in memory\n%s:\n%s\n", kDiskDevice, reason);
    return FailureEnding(factoryMode);
  }

  g_mmcblk = ReadSectorCount();
  // The true byte size, also for devices of 4 GiB and more.
  const unsigned long long bytes =
      static_cast<unsigned long long>(static_cast<uint32_t>(g_mmcblk)) * 512u;
  printf("\n\n[Built-in Memory]\nblock :\t\t\t%d\nbytes(block*512) : %llu\n\n", g_mmcblk, bytes);
  epd_display("[Built-in Memory]\nblock:%d\nbytes:%llu\n", g_mmcblk, bytes);

  g_builtinInfo = new (std::nothrow) BuiltinInfoGetter();
  if (g_builtinInfo == nullptr) {
    puts("out of memory for the built-in info");
    return FailureEnding(factoryMode);
  }
  // A device whose records cannot be read is no blank one: taken for one,
  // its modules would be written whatever their versions, and the zeros
  // recorded after them would lose its true versions. (A count of 0 reads
  // nothing; what uses the count refuses it.)
  if (g_builtinInfo->Init(static_cast<unsigned>(g_mmcblk)) < 0 && g_mmcblk != 0) {
    return FailureEnding(factoryMode);
  }

  // With keys nothing the card asks for (the partition step's format, the
  // waveform, any module) is done before the package is wholly checked.
  if (BuiltinKeys().count > 0 && CheckPackageFirst(factoryMode, updateFile) < 0) {
    return FailureEnding(factoryMode);
  }
  MBR(factoryMode, CardFileVouched);

  if (Update(factoryMode, updateFile) >= 0) return SuccessEnding(factoryMode);
  return FailureEnding(factoryMode);
}
