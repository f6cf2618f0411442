// The simulated device directory: what `devsim create` makes and what the
// simulated platform (sim.h) reads and writes.
//
// Layout of a device directory, relative to its root:
//   dev/mmcblk0                 sparse image of the whole built-in MMC
//   dev/fb0                     framebuffer memory, width x height x 2 bytes
//   sys/block/mmcblk0/size      sector count, decimal, with a newline
//   sys/class/misc/reboot-flag/reboot
//   sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness
//   dev/shm/                    the device's tmpfs (statfs says so)
//   mnt/updatesd/               the update card (absent when no card is in)
//   bin/update-wf               recording waveform tool
//   sbin/mkdosfs                formats a partition window with mkfs.fat
//   log/commands                "<exit status>\t<command line>" per system call
//   log/eink                    one e-ink request a line with its arguments
//   log/sleep                   one wait a line, in seconds
//   log/echo                    "<file> <value>" per echo into a file
//   log/update-wf, log/update-wf-got/NAME
//                               each waveform tool call's paths; the bytes
//                               of each file it was given
//   devsim/reopened/PATH        the other bytes a reopen-differs fault serves
//   log/events                  all of the above and sync/BLKRRPART, in order
//   faults                      fault plan (optional), one fault a line,
//                               as sim/fault_plan.h lists them
//   devsim/counts               device writes and flushes of the last
//                               power-on that ended in order
//   devsim/panel                "W H BPP" reported by FBIOGET_VSCREENINFO
//   devsim/panel.raw            what the panel shows (W x H 16-bit pixels)
//   devsim/panel.frames         each refresh: x y w h (32-bit LE), then its w x h pixels
//   devsim/partitions           the partition windows the kernel last read
//   devsim/power-cut            where the power failed ("K": before device
//                               write K, "flush K": before flush K)
#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// A panel's side in pixels: 1 to this. Larger than any e-ink panel made, and
// small enough that a whole framebuffer (4096 x 4096 x 4 bytes) fits a desk.
constexpr int kMaxPanelSide = 4096;

struct DeviceOptions {
  uint64_t sectors = 2097152;                  // 1 GiB
  bool withInfo = true;                        // version block begins with "boot"
  int versions[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // in slot order
  std::string project = "";                    // OEM record project name (byte 4)
  std::string serial = "";                     // first bytes of the serial-number sector
  int panelWidth = 600;
  int panelHeight = 800;
  int panelBpp = 16;
  std::string cardDir = "";  // copied to mnt/updatesd when given
};

// Creates a device directory, or replaces one (a folder holding
// devsim/panel; an empty folder): the device is built in a folder beside it
// and renamed into place only when whole, so that a failure leaves what was
// there. Any other folder is refused. Returns false with a reason.
bool CreateDevice(const std::string &root, const DeviceOptions &options, std::string *error);

}  // namespace devsim
