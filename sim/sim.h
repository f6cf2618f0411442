// The simulated platform: a second implementation of platform/os.h that maps
// every absolute path into the device directory named by DEVSIM_ROOT.
#pragma once

namespace sim {

// Exit status of a process whose power the fault plan cut.
constexpr int kPowerCutStatus = 86;

// A power-on: forgets open descriptors and every cached state, reads
// DEVSIM_ROOT, the fault plan and the partition table afresh. The platform
// calls it by itself on first use; tests call it after changing the device.
void Restart();

}  // namespace sim
