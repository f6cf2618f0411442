// devsim: makes simulated devices, runs the updater on them across restarts,
// shows their state and writes the panel's picture. The table of its
// commands (sim/devsim/commands.h), its notes and its exit statuses; the
// dispatcher (tools/dispatcher.h) runs a command and makes the overview.
#include <string>

#include "sim/devsim/commands.h"
#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/dispatcher.h"
#include "tools/run_endings.h"

int main(int argc, char **argv) {
  cli::Tool tool = {
      "devsim",
      {&devsim::kCreate, &devsim::kRun, &devsim::kShow, &devsim::kScreen},
      "SIZE: bytes, or with a unit: K, M, G, T or KiB, MiB, GiB, TiB (powers of 1024),\n"
      "s (512-byte sectors). MODULE: " +
          device_reader::ModuleTags() + ".\ndevsim COMMAND --help tells more.\n",
      {{cli::kExitOk, "success"},
       {cli::kExitError,
        "an error of devsim's own (a file or folder, the fault plan, an updater that does not "
        "start)"},
       {cli::kExitUsage, "a usage error (the command line)"}}};
  for (const RunEndingInfo &e : kRunEndings) {
    cli::AddStatus(&tool.statuses, e.status, std::string("run: the last run ended in ") + e.name);
  }
  return cli::Dispatch(tool, argc, argv);
}
