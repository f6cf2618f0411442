// The fault plan: the file `faults` of the device directory, read at each
// power-on, one fault a line (blank lines and lines starting with "#" are
// skipped; any other line that is not one of these faults, well formed,
// keeps the simulated device from starting). Device writes and flushes are counted from 1 at each
// power-on.
//   power-cut-at-write K          the power fails before device write K
//   power-cut-at-flush K          the power fails before flush K (an fsync or
//                                 fdatasync of a device, a sync, a BLKRRPART
//                                 that re-reads, or the last close of a
//                                 device node)
//   power-cut-cache MODEL         what the cache loses when the power fails:
//                                 "kept" (every unflushed write reaches the
//                                 medium; the default), "lost" (none does), or
//                                 "seeded S" (each unflushed page does or not,
//                                 by a generator seeded with S)
//   held-open PATH                another opener holds the device node PATH
//                                 (/dev/mmcblk0 or a partition, which holds the
//                                 disk too), as a mounted partition or a
//                                 daemon does: its closes are never the last
//   fsync-does-nothing            fsync and fdatasync of a device succeed and
//                                 write nothing, as a disk that acknowledges a
//                                 flush it did not make (sync, BLKRRPART and
//                                 closes still flush)
//   corrupt-readback-of-write K   the next read on the descriptor of device
//                                 write K returns its first byte inverted
//   medium-corrupts-write K       the medium stores the first byte of device
//                                 write K inverted, while the cache holds it
//                                 right: only a read from the medium sees it
//   refuse-write K                device write K fails with EIO and writes
//                                 nothing, as a worn-out medium's does
//   fail-open PATH                opening the device path fails with EIO
//   write-protected PATH          opening PATH, or a path under it, for
//                                 writing fails with EROFS, as on a card whose
//                                 write-protect switch is set
//   rereads-differ PATH           once a read of the plain file PATH has
//                                 returned its last byte, every later read of
//                                 it returns its bytes inverted: a card that
//                                 gives the true bytes once, then others
//   reopen-differs PATH           every open of the plain file PATH after
//                                 its first (by the updater, or by a command
//                                 whose line names it) reads its bytes
//                                 inverted: a card that serves the file that
//                                 was checked to the first open only
//   read-error PATH K             read K of PATH (the disk, a partition or a
//                                 plain file) fails with EIO and reads
//                                 nothing, as a medium's sector that no retry
//                                 recovers; reads are counted per path, each
//                                 call of read or pread, or each read a
//                                 stream makes of its file
//   card-removed K                the card is pulled out at read K of
//                                 anything under /mnt/updatesd: that read
//                                 and every later one fail with EIO, and so
//                                 does every later open or access of a path
//                                 under it
//   count-reads PATH              the bytes that reads of the plain file PATH
//                                 return are counted (sim::CountedBytesRead)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"  // kBadFaultPlanStatus

namespace sim {

enum class CutModel { kKept, kLost, kSeeded };

struct FaultPlan {
  std::vector<int> powerCutAtWrite;
  std::vector<int> powerCutAtFlush;
  CutModel cutModel = CutModel::kKept;
  uint64_t cutSeed = 0;
  std::vector<std::string> heldOpen;
  bool fsyncDoesNothing = false;
  std::vector<int> corruptReadbackOfWrite;
  std::vector<int> mediumCorruptsWrite;
  std::vector<int> refuseWrite;
  std::vector<std::string> failOpen;
  std::vector<std::string> writeProtected;
  std::vector<std::string> rereadsDiffer;
  std::vector<std::string> reopenDiffers;
  std::vector<std::pair<std::string, int>> readError;
  int cardRemoved = 0;
  std::vector<std::string> countReads;
};

// Reads a plan from its text. `error`, when given, is set to the first
// mistake ("line N: ..."), or "" when there is none.
FaultPlan ParseFaultPlan(const std::string &text, std::string *error = nullptr);

// Reads the device directory's plan (empty without a root or a file). A
// plan with a mistake (an unknown fault, a bad count, cache model or path, a
// held-open path that names no device) ends the process with
// kBadFaultPlanStatus and the mistake on standard error.
void PowerOnFaultPlan();

// The plan of this power-on.
const FaultPlan &Faults();

// Whether the plan lists `value`.
bool Listed(const std::vector<int> &list, int value);

// Whether opening the device path fails (EIO).
bool FailsOpen(const std::string &device);

// Whether the device path lies on a write-protected medium (EROFS for
// writing).
bool WriteProtected(const std::string &device);

// Whether the plain file's reads turn false after its first whole read.
bool RereadsDiffer(const std::string &device);

// Counts an open for reading of the plain file `device`, found at `*host`.
// Under reopen-differs every open after the first of this power-on is turned
// to a file of the device directory that holds the other bytes: `*host` then
// names it. False (errno set) when that file cannot be made.
bool CountOpen(const std::string &device, std::string *host);

// Whether the plan counts the reads of the plain file (read-error of it, or
// card-removed for a file under the card), so that its stream must be one
// whose reads pass through ReadFails.
bool ReadsCounted(const std::string &device);

// Counts one read of the device path; true (errno EIO) when the plan makes it
// fail.
bool ReadFails(const std::string &device);

// Whether the path lies on a card that has been pulled out.
bool CardGone(const std::string &device);
// Whether the plain file's reads are counted.
bool CountsReads(const std::string &device);

}  // namespace sim
