// The fault plan: the file `faults` of the device directory, read at each
// power-on, one fault a line (other lines, and lines starting with "#", are
// ignored):
//   power-cut-at-write K          the power fails before device write K
//   corrupt-readback-of-write K   the next read on the descriptor of device
//                                 write K returns its first byte inverted
//   fail-open PATH                opening the device path fails with EIO
// Device writes are counted from 1 at each power-on.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct FaultPlan {
  std::vector<int> powerCutAtWrite;
  std::vector<int> corruptReadbackOfWrite;
  std::vector<std::string> failOpen;
};

// Reads a plan from its text.
FaultPlan ParseFaultPlan(const std::string &text);

// Reads the device directory's plan (empty without a root or a file).
void PowerOnFaultPlan();

// The plan of this power-on.
const FaultPlan &Faults();

// Whether the plan lists `value`.
bool Listed(const std::vector<int> &list, int value);

// Whether opening the device path fails (EIO).
bool FailsOpen(const std::string &device);

}  // namespace sim
