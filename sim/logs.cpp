// The device directory's logs.
#include "sim/logs.h"

#include "sim/root.h"

namespace sim {

void Log(const std::string &name, const std::string &line) {
  WriteRootFile("log/" + name, line + "\n", true);
}

void Event(const std::string &line) { Log("events", line); }

}  // namespace sim
