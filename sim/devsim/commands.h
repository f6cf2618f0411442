// devsim's commands, one file each, each its whole description (tools/cli.h):
// name, operands, help, options and the function that runs it. The table of
// main.cpp lists them; the dispatcher makes the overview from them.
#pragma once

#include "tools/cli.h"

namespace devsim {

extern const cli::Command kCreate;  // create.cpp: devsim create DIR, a device folder
extern const cli::Command kRun;     // run.cpp: devsim run DIR MODE PACKAGE, across restarts
extern const cli::Command kShow;    // show.cpp: devsim show DIR, the device's state
extern const cli::Command kScreen;  // screen.cpp: devsim screen DIR OUT.png, the panel's picture

}  // namespace devsim
