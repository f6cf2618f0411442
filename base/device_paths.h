// The device's files as the updater names them. The simulated device maps
// each under its directory; the commands built from them must keep these
// exact texts.
#pragma once

#include <cstdint>

// The built-in MMC, its file-system partition, and its size in sectors as
// the kernel reports it.
constexpr uint32_t kSectorSize = 512;
constexpr char kDiskDevice[] = "/dev/mmcblk0";
constexpr char kFileSystemPartition[] = "/dev/mmcblk0p2";
constexpr char kDiskSizeFile[] = "/sys/block/mmcblk0/size";

// The e-ink panel's framebuffer.
constexpr char kFramebufferDevice[] = "/dev/fb0";

// The status LED's brightness file; a mode number is echoed into it.
constexpr char kLedBrightnessFile[] =
    "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness";

// The LED's modes: the number echoed into kLedBrightnessFile, and what the
// LED then does, in the words the desk tools show.
enum LedMode { kLedLit = 3, kLedDark = 4, kLedFlashing1Hz = 5, kLedFlashing4Hz = 6 };
struct LedModeName {
  int mode;
  const char *name;
};
constexpr LedModeName kLedModeNames[] = {{kLedLit, "lit"},
                                         {kLedDark, "dark"},
                                         {kLedFlashing1Hz, "flashing 1 Hz"},
                                         {kLedFlashing4Hz, "flashing 4 Hz"}};

// '1' at its first byte: the next start continues an update after its first
// stage.
constexpr char kRebootFlagFile[] = "/sys/class/misc/reboot-flag/reboot";

// Where the update card is mounted, and files on it that steer a run; only
// their existence counts, except for the waveform settings. The folder is
// also a literal, so that texts and formats can be joined with it where they
// are compiled.
#define DEVICE_CARD_FOLDER "/mnt/updatesd"
constexpr char kCardFolder[] = DEVICE_CARD_FOLDER;
constexpr char kVoltageFlagFile[] = DEVICE_CARD_FOLDER "/chvolt.txt";
constexpr char kFormatFlagFile[] = DEVICE_CARD_FOLDER "/velmora-update-flag-format";
constexpr char kWaveformConfigFile[] = DEVICE_CARD_FOLDER "/wfconf.ini";

// The name of a file in kCardFolder, as the card lists it:
// CardFileName(kVoltageFlagFile) is "chvolt.txt".
constexpr const char *CardFileName(const char *cardFile) { return cardFile + sizeof kCardFolder; }

// Block-device request: re-read the partition table.
constexpr unsigned long kBlkRrPart = 0x125F;
