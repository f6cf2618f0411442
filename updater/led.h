// The status LED: one echo into the LED class device's brightness file per
// mode. Each returns what system reported; no caller looks at it.
#pragma once

#include "base/device_paths.h"  // kLedBrightnessFile, the LED modes

int led_on();
int led_off();
int led_flash_1hz();
int led_flash_4hz();
