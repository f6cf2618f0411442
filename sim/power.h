// Power: the power-on that sim::Restart (sim.h) makes, and the power cut
// that the fault plan asks for.
#pragma once

#include <string>

namespace sim {

// Powers the device on unless this process did so already.
void EnsurePoweredOn();

// Ends the process as a power failure does: with kPowerCutStatus, recording
// `where` (the device write's number) in devsim/power-cut and log/events.
[[noreturn]] void CutPower(const std::string &where);

}  // namespace sim
