// A package whose manifest lists its records compressed: the reader's scan
// finds none of them (package/manifest.h), so once the manifest is checked
// its entries become the reader's records, as the scan would have noted the
// same payloads stored plain.
#pragma once

#include <cstddef>
#include <cstdio>

#include "package/manifest.h"
#include "package/update_package.h"

// For a checked manifest `m` with kManifestCompressed, on a reader whose scan
// found no record: each slot's last entry becomes its record (the plain size,
// the frames' offset), and the OEM info payload, when it fits its region, is
// read from `package`, decompressed, checked against its block digests and
// given to the reader. Returns 1, or kErrPackageDamaged, kErrShortPackage (a
// read failed) or kErrNoMemory with one line in `why`.
int AdoptCompressedRecords(const Manifest &m, FILE *package, UpdatePackageInfoGetter *reader,
                           char *why, size_t room);
