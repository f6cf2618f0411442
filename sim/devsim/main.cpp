// devsim: makes simulated devices, runs the updater on them across restarts,
// shows their state and writes the panel's picture.
#include <cstdio>
#include <string>

#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "tools/cli.h"
#include "tools/device_reader.h"

namespace {

struct Command {
  const char *name;
  const char *synopsis;
  int (*run)(int argc, char **argv);
};

const char *g_self = "devsim";
int RunCommand(int argc, char **argv) { return devsim::Run(argc, argv, g_self); }

const Command kCommands[] = {
    {"create",
     "[--size SIZE] [--project NAME] [--version MODULE=V]... [--serial S] [--no-info]\n"
     "                     [--panel WxH[xBPP]] [--card FOLDER] [--force] DIR",
     devsim::Create},
    {"run", "[--max-runs N] [--updater PATH] [--argv0 NAME] [--mode-text] DIR MODE PACKAGE",
     RunCommand},
    {"show", "[--json] DIR", devsim::Show},
    {"screen",
     "[--scale N] [--outline] [--run N] [--force]\n"
     "                     [--frames [--columns N] [--from N] [--to N] [--every N]] DIR OUT.png",
     devsim::Screen},
};

void Overview(FILE *to) {
  std::fprintf(to, "usage: devsim COMMAND [OPTION]... ARGUMENT...\n");
  for (const Command &c : kCommands) std::fprintf(to, "       devsim %s %s\n", c.name, c.synopsis);
  std::fprintf(to,
               "       devsim --version\n"
               "SIZE: bytes, or with a unit: K, M, G, T or KiB, MiB, GiB, TiB (powers of 1024),\n"
               "s (512-byte sectors). MODULE: %s.\n"
               "devsim COMMAND --help tells more.\n"
               "run's exit status is that of the last run's ending: 0 success, 3 failure,\n"
               "4 first-stage restart, 5 wrong-package restart, 6 voltage step, 7 power cut;\n"
               "1 is an error of devsim's own (a file or folder, the fault plan, an updater that\n"
               "does not start), 2 a usage error (the command line).\n",
               device_reader::ModuleTags().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  g_self = argv[0];
  if (argc < 2) {
    Overview(stderr);
    return cli::kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    Overview(stdout);
    return cli::kExitOk;
  }
  if (first == "--version") {
    cli::PrintVersion("devsim");
    return cli::kExitOk;
  }
  for (const Command &c : kCommands) {
    if (first == c.name) return c.run(argc - 1, argv + 1);
  }
  const char *what = !first.empty() && first[0] == '-' ? "option" : "command";
  return cli::Fail("devsim", cli::kExitUsage, "unknown %s %s (devsim --help lists them)", what,
                   argv[1]);
}
