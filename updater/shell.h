// Shell commands and the reboot flag.
#pragma once

#include "base/device_paths.h"  // kRebootFlagFile
#include "base/results.h"       // kErrCommand

// Runs one shell command line, once more when the shell could not run it
// (system -1 or exit status 127), waiting 1 s after each failed attempt.
// Returns the status system reported (0 or more), or kErrCommand (-12) after two failures.
int RunCmd(const char *command);

// True when the first byte of the reboot flag file is '1'. Prints the byte.
bool HasReboot();
