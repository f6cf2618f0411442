// updpkg: makes and reads update packages. The table of its commands
// (tools/updpkg_commands.h), its notes and its exit statuses; the dispatcher
// (tools/dispatcher.h) runs a command and makes the overview of them.
//
// "-" as a package or input file is standard input, as OUT standard output.
// An error is one line on standard error. create and extract write a file
// beside OUT and rename it, so that a failure leaves no partial OUT; they
// refuse an existing OUT unless --force, and never write over one of their
// own inputs.
#include <string>

#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/dispatcher.h"
#include "tools/run_endings.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_status.h"

int main(int argc, char **argv) {
  cli::Tool tool = {
      "updpkg",
      {&updpkg::kCreate, &updpkg::kList, &updpkg::kExtract, &updpkg::kPlan, &updpkg::kVerify,
       &updpkg::kInfo, &updpkg::kCheck, &updpkg::kKeygen},
      "DEVICE is a device image or a devsim device folder; \"-\" is standard input or output.\n"
      "tags: " +
          device_reader::ModuleTags() + ". updpkg COMMAND --help tells more.\n",
      {{cli::kExitOk, "success"},
       {cli::kExitError,
        "an error of a file or of the machine (one line on standard error); "
        "check: a manifest that fails or is missing"},
       {cli::kExitUsage, "a usage error: the command line is wrong, nothing was done"},
       {updpkg_status::kWarned, "list or check warned, verify found a difference"}}};
  for (const RunEndingInfo &e : kRunEndings) {
    if (e.predicted)
      cli::AddStatus(&tool.statuses, e.status, std::string("plan predicts ") + e.name);
  }
  return cli::Dispatch(tool, argc, argv);
}
