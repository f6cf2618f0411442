// devsim: makes simulated devices, runs the updater on them across restarts,
// shows their state and writes the panel's picture.
#include <string>

#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"

int main(int argc, char **argv) {
  if (argc < 2) return devsim::Usage();
  const std::string command = argv[1];
  if (command == "create") return devsim::Create(argc - 2, argv + 2);
  if (command == "run") return devsim::Run(argc - 2, argv + 2, argv[0]);
  if (command == "show") return devsim::Show(argc - 2, argv + 2);
  if (command == "screen") return devsim::Screen(argc - 2, argv + 2);
  return devsim::Usage();
}
