// What stands between the package on the card and the first write: the
// package is opened for reading only, its manifest (if any) is checked, and
// every record the run will write must lie wholly inside the file.
#pragma once

#include <cstdio>

#include "package/manifest.h"
#include "storage/modules.h"

// The manifest's digest of the payload the update writes for each slot (its
// last entry for the slot), kept for the writer's check of the medium.
struct SlotDigests {
  bool has[kModuleCount] = {};
  unsigned char bytes[kModuleCount][kDigestBytes] = {};
  const unsigned char *Of(int slot) const { return has[slot] ? bytes[slot] : nullptr; }
};

// The package opened for reading only (the updater never writes it), or
// nullptr when it cannot be opened or is a folder: then one line on standard
// output and a short panel text name the path and the reason.
FILE *OpenPackage(const char *path);

// After the reader's scan (g_updatePackageInfo) and before the first module
// section. 1 when the run may go on; else nothing has been written and:
//   kErrPackageDamaged (-21)  the manifest check failed, or `keys` is not
//                             empty and the package is not signed by one;
//   kErrShortPackage (-17)    a record the run would write runs past the end
//                             of the file, or a read of the package failed
//                             (in the reader's scan or the check);
//   kErrNoMemory (-19)        the check's buffer could not be allocated.
// A package without a manifest, with no keys, prints nothing when it passes.
// On 1, `digests` (when given) holds the manifest's digests, none without one.
int CheckPackage(int factoryMode, FILE *package, const KeySet &keys,
                 SlotDigests *digests = nullptr);
