// The module update sequence: one update from one package, in two stages.
#pragma once

#include "base/results.h"

// 1 when every module has been handled and the version block written;
// kErrPackageOpen when the package cannot be opened; the package check's
// kErrPackageDamaged (damaged, or not signed by a built-in key) or
// kErrShortPackage (a record to write runs past the end of the file), with
// nothing written; a writer's negative code unchanged.
// Does not return at the first-stage stop and at the wrong-package restart:
// the process ends there with status 0 after "reboot".
int Update(int factoryMode, const char *updateFile);
