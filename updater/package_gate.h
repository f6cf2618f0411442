// What stands between the package on the card and the first write: the
// package is opened for reading only, its manifest (if any) is checked, and
// every record the run will write must lie wholly inside the file.
#pragma once

#include <cstdio>
#include <memory>

#include "package/manifest.h"
#include "storage/modules.h"
#include "storage/payload_digests.h"

// The manifest's digests of the payload the update writes for each slot (its
// last entry for the slot), kept for the writer: its blocks' when the
// manifest has a block table, else the whole payload's.
struct SlotDigests {
  bool has[kModuleCount] = {};
  unsigned char whole[kModuleCount][kDigestBytes] = {};
  // Into `blockTable`, or -1: the slot's first block digest.
  int64_t firstBlock[kModuleCount] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::unique_ptr<unsigned char[]> blockTable;  // the manifest's, taken over
  // One byte a digest of `blockTable`: not 0 for a block the medium was found
  // to hold already, for the slots of `heldKnown`.
  bool heldKnown[kModuleCount] = {};
  std::unique_ptr<unsigned char[]> held;
  std::unique_ptr<unsigned char[]> frameTable;  // compressed: the manifest's frame table

  // Pointers valid as long as this object; all empty for a slot the
  // manifest does not vouch for. With blocks `whole` is nullptr: the entry's
  // digest is then a hash of the block digests, not of the payload.
  PayloadDigests Of(int slot) const;
};

// The package opened for reading only (the updater never writes it), or
// nullptr when it cannot be opened or is a folder: then one line on standard
// output and a short panel text name the path and the reason.
FILE *OpenPackage(const char *path);

// OpenPackage's open and probe without its line and panel text, with `open`
// in place of os::fopen (a tool predicts the updater's open with the host's):
// the package opened with mode "r", read for one byte and rewound, or
// nullptr with `*reason` the text OpenPackage names the failure by.
using PackageOpener = FILE *(*)(const char *path, const char *mode);
FILE *ProbePackage(const char *path, PackageOpener open, const char **reason);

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
//   kErrPackageDamaged (-21)  with `refuseDowngrades` in normal mode: a
//                             module the run would write is older than the
//                             device's ("refused", naming both versions).
// Every record either stage will write on this device is checked: stage two
// as the run after this one's first-stage restart would decide it. With a
// block table the medium is read first (BuiltinInfoGetter::FindHeldBlocks):
// of those records only the blocks the medium lacks are read from the card
// and checked, and `digests` marks the others held, so that the writer
// neither reads nor writes them; the manifest itself is always checked whole.
int CheckPackage(int factoryMode, FILE *package, const KeySet &keys, SlotDigests *digests = nullptr,
                 bool refuseDowngrades = false);

// Whether the run may act on the card file `path` (in /mnt/updatesd), after
// CheckPackage: always when it was given no keys, as ever. With keys only
// when the checked manifest lists the file's name and the file holds what
// its SHA-256 says; else one line names the file and why, and false.
bool CardFileVouched(const char *path);

// Whether CheckPackage was given keys: card files whose bytes the run uses
// are then read once and checked in memory (CardBytesVouched).
bool CardFilesKeyed();

// CardFileVouched for the `size` bytes at `bytes`, read once from the card
// file `path`: the same lines, and true without keys.
bool CardBytesVouched(const char *path, const unsigned char *bytes, size_t size);
