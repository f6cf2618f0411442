// updpkg: makes and reads update packages. The table of its commands
// (tools/updpkg_commands.h), its notes and its exit statuses; the dispatcher
// (tools/dispatcher.h) runs a command and makes the overview of them.
//
// "-" as a package or input file is standard input, as OUT standard output.
// An error is one line on standard error. create, extract and sign write a file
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
       &updpkg::kInfo, &updpkg::kCheck, &updpkg::kSign, &updpkg::kKeygen},
      "DEVICE is a device image or a devsim device folder; \"-\" is standard input or output.\n"
      "tags: " +
          device_reader::ModuleTags() + ". updpkg COMMAND --help tells more.\n",
      {{cli::kExitOk, "success"},
       {cli::kExitError,
        "trouble reading or writing: a missing or unreadable file (a --key file too), a folder "
        "where a file belongs, no space, an OUT that exists or is an input, what create "
        "refuses without --force; one line on standard error"},
       {cli::kExitUsage,
        "a usage error, seen in the command line alone (an unknown option, a value out of its "
        "form or range, wrong operands, \"-\" as a DEVICE): nothing was done"},
       {updpkg_status::kFinding,
        "a finding about the input, the same in every command: a package damaged or cut short, "
        "without a manifest, not signed by a given key (check: or signed and no --key given), a "
        "card file that differs or is missing, a payload extract cannot take, list's warnings, "
        "a device that differs (verify)"}}};
  for (const RunEndingInfo &e : kRunEndings) {
    if (e.predicted)
      cli::AddStatus(&tool.statuses, e.status, std::string("plan predicts ") + e.name);
  }
  return cli::Dispatch(tool, argc, argv);
}
