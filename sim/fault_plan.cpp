// The fault plan.
#include "sim/fault_plan.h"

#include <cstdlib>

#include "sim/root.h"

namespace sim {

namespace {

FaultPlan &ThePlan() {
  static FaultPlan plan;
  return plan;
}

}  // namespace

FaultPlan ParseFaultPlan(const std::string &text) {
  FaultPlan plan;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "fsync-does-nothing") plan.fsyncDoesNothing = true;
    const size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    const std::string word = line.substr(0, space);
    const std::string arg = line.substr(space + 1);
    if (word == "power-cut-at-write") {
      plan.powerCutAtWrite.push_back(std::atoi(arg.c_str()));
    } else if (word == "power-cut-at-flush") {
      plan.powerCutAtFlush.push_back(std::atoi(arg.c_str()));
    } else if (word == "power-cut-cache") {
      if (arg == "kept") plan.cutModel = CutModel::kKept;
      if (arg == "lost") plan.cutModel = CutModel::kLost;
      if (arg.compare(0, 7, "seeded ") == 0) {
        plan.cutModel = CutModel::kSeeded;
        plan.cutSeed = std::strtoull(arg.c_str() + 7, nullptr, 10);
      }
    } else if (word == "held-open") {
      plan.heldOpen.push_back(arg);
    } else if (word == "medium-corrupts-write") {
      plan.mediumCorruptsWrite.push_back(std::atoi(arg.c_str()));
    } else if (word == "refuse-write") {
      plan.refuseWrite.push_back(std::atoi(arg.c_str()));
    } else if (word == "corrupt-readback-of-write") {
      plan.corruptReadbackOfWrite.push_back(std::atoi(arg.c_str()));
    } else if (word == "fail-open") {
      plan.failOpen.push_back(arg);
    } else if (word == "write-protected") {
      plan.writeProtected.push_back(arg);
    } else if (word == "rereads-differ") {
      plan.rereadsDiffer.push_back(arg);
    }
  }
  return plan;
}

void PowerOnFaultPlan() {
  const std::string &root = RootPath();
  ThePlan() = root.empty() ? FaultPlan() : ParseFaultPlan(ReadSmallFile(root + "/faults"));
}

const FaultPlan &Faults() { return ThePlan(); }

bool Listed(const std::vector<int> &list, int value) {
  for (int v : list) {
    if (v == value) return true;
  }
  return false;
}

bool WriteProtected(const std::string &device) {
  for (const std::string &p : ThePlan().writeProtected) {
    if (device == p || (device.size() > p.size() && device.compare(0, p.size(), p) == 0 &&
                        (p.back() == '/' || device[p.size()] == '/'))) {
      return true;
    }
  }
  return false;
}

bool RereadsDiffer(const std::string &device) {
  for (const std::string &p : ThePlan().rereadsDiffer) {
    if (p == device) return true;
  }
  return false;
}

bool FailsOpen(const std::string &device) {
  for (const std::string &p : ThePlan().failOpen) {
    if (p == device) return true;
  }
  return false;
}

}  // namespace sim
