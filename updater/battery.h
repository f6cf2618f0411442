// The battery gate of a build with a battery-capacity file: a cut while Boot
// is written leaves a device that cannot start, so a normal run does not
// begin a first stage that writes Boot on a low battery.
#pragma once

// 1 when the build reads no battery, or the charge is at least the build's
// least; else kErrBatteryLow, with its line and panel text (also when the
// charge cannot be read: a device that cannot tell must not gamble Boot).
int CheckBatteryForBoot();
