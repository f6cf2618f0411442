// The module update sequence: one update from one package, in two stages.
#pragma once

#include "base/results.h"

// 1 when every module has been handled and the version block written;
// kErrPackageOpen when the package cannot be opened; the package check's
// kErrPackageDamaged (damaged, or not signed by a built-in key) or
// kErrShortPackage (a record to write runs past the end of the file), with
// nothing written; a writer's negative code unchanged.
// kErrBatteryLow when a normal run would write Boot on a build with a battery
// gate and the charge is too low (updater/battery.h), with nothing written;
// the version block's code when it cannot be written or flushed (its line
// and panel text shown; the modules are written, no "The End").
// Does not return at the first-stage stop and at the wrong-package restart:
// the process ends there with status 0 after "reboot".
// After CheckPackageFirst succeeded it goes on from the package it checked.
int Update(int factoryMode, const char *updateFile);

// For a build with keys, before the partition step and the waveform step:
// opens, scans and wholly checks the package, so that nothing an unsigned
// card asks for is done. 1, or Update's codes of the open and the check
// (with their lines and panel text, nothing on the device changed).
int CheckPackageFirst(int factoryMode, const char *updateFile);
