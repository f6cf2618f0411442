/*
 * Sets the status LED by running a shell echo of the mode's number into the brightness file,
 * through one shared helper.
 */
#include "updater/led.h"

#include <cstdio>

#include "platform/os.h"

static int SetLedMode(int mode) {
  char command[256] = {0};
  snprintf(command, sizeof command, "echo %d > %s", mode, kLedBrightnessFile);
  return os::system(command);
}

int led_on() { return SetLedMode(kLedLit); }
int led_off() { return SetLedMode(kLedDark); }
int led_flash_1hz() { return SetLedMode(kLedFlashing1Hz); }
int led_flash_4hz() { return SetLedMode(kLedFlashing4Hz); }
