// The device's files as the updater names them. The simulated device maps
// each under its directory; the commands built from them must keep these
// exact texts.
#pragma once

// The built-in MMC, its file-system partition, and its size in 512-byte
// sectors as the kernel reports it.
constexpr char kDiskDevice[] = "/dev/mmcblk0";
constexpr char kFileSystemPartition[] = "/dev/mmcblk0p2";
constexpr char kDiskSizeFile[] = "/sys/block/mmcblk0/size";

// The e-ink panel's framebuffer.
constexpr char kFramebufferDevice[] = "/dev/fb0";

// The status LED's brightness file; a mode number is echoed into it.
constexpr char kLedBrightnessFile[] =
    "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness";

// '1' at its first byte: the next start continues an update after its first
// stage.
constexpr char kRebootFlagFile[] = "/sys/class/misc/reboot-flag/reboot";

// Where the update card is mounted, and files on it that steer a run; only
// their existence counts, except for the waveform settings.
constexpr char kCardFolder[] = "/mnt/updatesd";
constexpr char kVoltageFlagFile[] = "/mnt/updatesd/chvolt.txt";
constexpr char kFormatFlagFile[] = "/mnt/updatesd/velmora-update-flag-format";
constexpr char kWaveformConfigFile[] = "/mnt/updatesd/wfconf.ini";

// Block-device request: re-read the partition table.
constexpr unsigned long kBlkRrPart = 0x125F;
