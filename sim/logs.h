// The device directory's logs: what the simulated device saw, one line an
// action, for tests and devsim show.
#pragma once

#include <string>

namespace sim {

// Appends a line to log/<name>.
void Log(const std::string &name, const std::string &line);

// Appends a line to log/events, the log of everything in order.
void Event(const std::string &line);

}  // namespace sim
