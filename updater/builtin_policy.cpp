// Built into each key table (cmake/UpdaterKeys.cmake) with the build's choices.
#include "updater/builtin_keys.h"

bool RefusesDowngrades() { return UPDATER_REFUSES_DOWNGRADES != 0; }

const char *BatteryCapacityFile() {
  return UPDATER_BATTERY_FILE[0] != '\0' ? UPDATER_BATTERY_FILE : nullptr;
}

int BatteryLeastPercent() { return UPDATER_BATTERY_LEAST; }
