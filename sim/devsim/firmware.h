// Whether the simulated device could start: a real one runs nothing, not
// even the updater, unless its Boot region holds a whole Boot and one of its
// two systems (Kernel with FileSystem, RecKernel with RecFileSystem) is
// whole. Whole means the region's first bytes are, by SHA-256, either the
// module the device last held whole or the card package's. A compressed
// package's modules are its manifest's plain sizes and digests: what the
// updater writes once it has decompressed them.
//
// What the device last held whole is kept in DIR/devsim/firmware, one line a
// module: "TAG LENGTH SHA256". A module without a line is first recorded at
// the start of a run, over the length the package would write: that is all
// of it a run can change. After each run, however it ended, a module whose
// region holds the package's is recorded as that one.
#pragma once

#include <string>

namespace devsim {

// Records what was never recorded; then "" when the device could start, or
// why not ("Boot is neither its own nor the package's"). `package` is the
// package's path on the host (it may be missing: then nothing is the
// package's). A disk smaller than the reserved tail holds no firmware to
// check: "".
std::string CheckStart(const std::string &root, const std::string &package);

// Records every module whose region now holds the package's.
void NoteFirmware(const std::string &root, const std::string &package);

}  // namespace devsim
