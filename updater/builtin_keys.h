// The Ed25519 public keys this updater was built with (the CMake option
// UPDATER_PUBLIC_KEYS names their file; none by default). With keys, a
// package must carry a manifest signed by one of them.
#pragma once

#include "package/manifest.h"

const KeySet &BuiltinKeys();

// Whether this build (the CMake option UPDATER_REFUSE_DOWNGRADES, off by
// default) refuses, with keys and in normal mode, a package that would write
// a module older than the device's.
bool RefusesDowngrades();

// The file of the battery's charge in percent that this build reads before a
// normal run writes Boot (the CMake option UPDATER_BATTERY_CAPACITY_FILE), or
// nullptr (the default): Boot is written whatever the charge.
const char *BatteryCapacityFile();
// Below this charge (UPDATER_BATTERY_LEAST_PERCENT) such a run refuses.
int BatteryLeastPercent();
