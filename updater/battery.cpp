// The battery gate (battery.h).
#include "updater/battery.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "base/results.h"
#include "display/display.h"
#include "platform/os.h"
#include "updater/builtin_keys.h"

namespace {

// The charge in percent, as a power_supply capacity file gives it ("57\n");
// -1 when the file cannot be read or holds no such number.
int ReadCharge(const char *path) {
  const int fd = os::open(path, O_RDONLY);
  if (fd < 0) return -1;
  char text[16] = {0};
  const long got = os::read(fd, text, sizeof text - 1);
  os::close(fd);
  if (got <= 0) return -1;
  char *end = nullptr;
  const long charge = std::strtol(text, &end, 10);
  if (end == text || (*end != '\0' && *end != '\n') || charge < 0 || charge > 100) return -1;
  return static_cast<int>(charge);
}

}  // namespace

int CheckBatteryForBoot() {
  const char *path = BatteryCapacityFile();
  if (path == nullptr) return 1;
  const int least = BatteryLeastPercent();
  const int charge = ReadCharge(path);
  if (charge < 0) {
    printf(
        "\n\n!!!!!!!!!  ERROR : cannot read the battery's charge from %s: Boot is not updated "
        "!!!!!\n\n",
        path);
    epd_display("!  ERROR: battery unknown!  !\n");
    return kErrBatteryLow;
  }
  if (charge >= least) return 1;
  printf(
      "\n\n!!!!!!!!!  ERROR : battery at %d%%, below the %d%% that updating Boot needs "
      "!!!!!\n\n",
      charge, least);
  epd_display("!  ERROR: battery too low!  !\n");
  return kErrBatteryLow;
}
