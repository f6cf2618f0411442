// The simulated disk.
#include "sim/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/device_paths.h"
#include "partition/layout.h"
#include "partition/mbr_table.h"
#include "sim/disk_cache.h"
#include "sim/fault_plan.h"
#include "sim/logs.h"
#include "sim/power.h"
#include "sim/root.h"

namespace sim {

namespace {

// Simulates a disk with up to four partitions on top of an image file, with a write cache between
// them. PowerOnDisk resets the state that all functions share through D() and scans the partition
// table, so it comes before other use. A caller gets a DiskView from ViewOf, reports opening and
// closing, and reads or writes through the view; CacheRead and CacheWrite then work at image
// offsets. Writes and flushes are numbered from 1, and the fault plan picks its victims by those
// numbers. Node 0 is the whole disk and nodes 1 to 4 are the partitions.
struct Window {
  uint64_t start = 0;  // sectors
  uint64_t count = 0;  // sectors; 0: no partition
};

constexpr int kNodes = 5;  // the disk and four partitions

// The state of one power-on. PowerOnDisk replaces it as a whole, so a new field needs a default
// that suits a fresh start.
struct Disk {
  Window windows[4];
  int imageFd = -1;
  bool imageWritable = false;
  int writes = 0;
  int flushes = 0;
  // The image ranges the device writes covered, in order, each write
  // joined to the one before when it goes on where that one ended.
  std::vector<std::pair<uint64_t, uint64_t>> written;
  int openers[kNodes] = {0, 0, 0, 0, 0};  // descriptors, and partitions on the disk
  bool held[kNodes] = {false, false, false, false, false};
};

// The static local is built on the first call, so start-up order between source files does not
// matter.
Disk &D() {
  static Disk disk;
  return disk;
}

// What the kernel does when it scans the disk: the classic table, with
// partitions that begin beyond the disk dropped and those that end beyond it
// cut at its end.
void ScanPartitions() {
  Disk &d = D();
  // Cleared first, so an image that cannot be opened or has no signature leaves the disk without
  // partitions.
  for (Window &w : d.windows) w = Window();
  // Reads the image file directly and not through the cache, so cached writes to the table must be
  // flushed before a scan.
  const int fd = ::open(ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char mbr[kMbrBytes] = {};
    struct stat st;
    const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, mbr, sizeof mbr, 0) == kMbrBytes;
    const MbrTable found = ParseMbr(mbr);
    if (read && found.signature) {
      const uint64_t diskSectors = static_cast<uint64_t>(st.st_size) / 512;
      for (int i = 0; i < kMbrEntryCount; ++i) {
        const uint64_t start = found.entry[i].first;
        uint64_t count = found.entry[i].count;
        // On a disk of 1000 sectors an entry at 1000 is dropped, while one at 900 with 200 sectors
        // is cut to 100.
        if (count == 0 || start >= diskSectors) continue;
        if (start + count > diskSectors) count = diskSectors - start;
        d.windows[i].start = start;
        d.windows[i].count = count;
      }
    }
    ::close(fd);
  }
  // Only partitions that exist get a line, numbered from 1, so the numbers may have gaps. devsim
  // show reads this file.
  std::string table;
  for (int i = 0; i < 4; ++i) {
    if (d.windows[i].count == 0) continue;
    table += std::to_string(i + 1) + " " + std::to_string(d.windows[i].start) + " " +
             std::to_string(d.windows[i].count) + "\n";
  }
  WriteRootFile("devsim/partitions", table, false);
}

// The image, open for all views; for writing when the host allows it.
int ImageFd() {
  Disk &d = D();
  // Opened on first use and then kept. If both attempts fail, imageFd stays -1 and the next call
  // tries again.
  if (d.imageFd < 0 && !RootPath().empty()) {
    d.imageFd = ::open(ImagePath().c_str(), O_RDWR | O_CLOEXEC);
    d.imageWritable = d.imageFd >= 0;
    // The fallback leaves imageWritable false, and DiskWrite then refuses with EBADF.
    if (d.imageFd < 0) d.imageFd = ::open(ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
    PowerOnCache(d.imageFd, {});
  }
  return d.imageFd;
}

// Every flush: counted, and the fault plan may cut the power before it.
void FlushPoint() {
  // Counted before the test, so the first flush is number 1. Callers flush the cache after this
  // call, so a cut here comes while their data is still only cached.
  const int number = ++D().flushes;
  if (Listed(Faults().powerCutAtFlush, number)) CutPower("flush " + std::to_string(number));
}

// Another opener of a partition holds the disk too.
bool Held(int node) {
  if (D().held[node]) return true;
  // The loop runs for node 0 only; a partition is held by its own flag alone.
  for (int n = 1; node == 0 && n < kNodes; ++n) {
    if (D().held[n]) return true;
  }
  return false;
}

void Release(int node) {
  Disk &d = D();
  if (d.openers[node] > 0) --d.openers[node];
  // Only the last close flushes, and not while the fault plan holds the node. A held partition
  // also keeps node 0 from being flushed.
  if (d.openers[node] > 0 || Held(node)) return;
  FlushPoint();
  CacheFlushAndForget(node);
}

// Leaves out node 0, because the descriptor that asks for a re-read is itself open on the disk and
// must not make it busy.
bool PartitionOpen() {
  for (int n = 1; n < kNodes; ++n) {
    if (D().openers[n] > 0 || D().held[n]) return true;
  }
  return false;
}

}  // namespace

void PowerOnDisk() {
  Disk &d = D();
  if (d.imageFd >= 0) ::close(d.imageFd);
  d = Disk();
  PowerOnCache(-1, {});
  if (RootPath().empty()) return;
  for (const std::string &path : Faults().heldOpen) {
    int partition = -1;
    if (path == kDiskDevice) partition = 0;
    const std::string prefix = std::string(kDiskDevice) + "p";
    // Accepts exactly one digit from 1 to 4 after the "p". Any other path in the fault plan is
    // ignored.
    if (path.size() == prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
        path.back() >= '1' && path.back() <= '4') {
      partition = path.back() - '0';
    }
    if (partition >= 0) d.held[partition] = true;
  }
  ScanPartitions();
}

void ShutDownDisk() {
  Disk &d = D();
  if (RootPath().empty()) return;
  // Calls the cache directly and not FlushPoint, so the shutdown adds nothing to the flush count
  // written below and cannot trigger a planned power cut.
  for (int node = 0; d.imageFd >= 0 && node < kNodes; ++node) CacheFlushAndForget(node);
  WriteRootFile(
      "devsim/counts",
      "writes " + std::to_string(d.writes) + "\nflushes " + std::to_string(d.flushes) + "\n",
      false);
}

void CutDiskPower() {
  if (D().imageFd < 0) return;
  // Seeded from the fault plan, so the same seed gives the same sequence of answers.
  std::mt19937_64 generator(Faults().cutSeed);
  const CutModel model = Faults().cutModel;
  CachePowerCut([&] {
    // Always yes for kKept, the low bit of the next random number for kSeeded, and no for any
    // other model.
    return model == CutModel::kKept || (model == CutModel::kSeeded && (generator() & 1) != 0);
  });
}

std::string ImagePath() { return RootPath() + kDiskDevice; }

bool HasPartition(int n) { return n >= 1 && n <= 4 && D().windows[n - 1].count != 0; }

// Fills in the view with byte positions: a partition starting at sector 2048 gets base 2048 * 512
// = 1048576. Its window comes from the last scan, so an edited table has no effect until it is
// read again.
bool ViewOf(int partition, int accessMode, DiskView *view) {
  if (partition != 0 && !HasPartition(partition)) {
    errno = ENOENT;
    return false;
  }
  const int fd = ImageFd();
  if (fd < 0) return false;
  *view = DiskView();
  view->node = partition;
  view->readable = accessMode == O_RDONLY || accessMode == O_RDWR;
  view->writable = accessMode == O_WRONLY || accessMode == O_RDWR;
  if (partition == 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    view->size = static_cast<uint64_t>(st.st_size);
  } else {
    const Window &w = D().windows[partition - 1];
    view->base = w.start * 512;
    view->size = w.count * 512;
  }
  return true;
}

long DiskRead(DiskView *view, void *buf, size_t count, uint64_t at) {
  if (!view->readable) {
    errno = EBADF;
    return -1;
  }
  // The comparison keeps the unsigned subtraction from wrapping when the position is past the end;
  // the read is then of 0 bytes.
  const uint64_t left = at < view->size ? view->size - at : 0;
  const size_t n = count < left ? count : static_cast<size_t>(left);
  const long r = CacheRead(view->node, view->base, buf, n, view->base + at);
  if (r < 0) return -1;
  // The mark is used up by the first read that returns data, so a second read of the same place
  // sees the true bytes.
  if (r > 0 && view->corruptNextRead) {
    view->corruptNextRead = false;
    unsigned char *first = static_cast<unsigned char *>(buf);
    *first = static_cast<unsigned char>(~*first);
  }
  return r;
}

long DiskWrite(DiskView *view, const void *buf, size_t count, uint64_t at) {
  Disk &d = D();
  // Each call counts, even one refused below, so the numbers in a fault plan refer to attempts.
  const int number = ++d.writes;
  if (Listed(Faults().powerCutAtWrite, number)) CutPower(std::to_string(number));
  if (Listed(Faults().corruptReadbackOfWrite, number)) view->corruptNextRead = true;
  if (!view->writable || !d.imageWritable) {
    errno = EBADF;
    return -1;
  }
  if (at >= view->size) {
    errno = ENOSPC;
    return -1;
  }
  if (Listed(Faults().refuseWrite, number)) {
    errno = EIO;
    return -1;
  }
  const uint64_t left = view->size - at;
  // A write across the end is shortened: 100 bytes at 1000 in a view of 1024 write 24. Only a
  // write that starts at or past the end fails with ENOSPC.
  const size_t n = count < left ? count : static_cast<size_t>(left);
  if (n > 0 && Listed(Faults().mediumCorruptsWrite, number)) CorruptOnWriteBack(view->base + at);
  const long r = CacheWrite(view->node, view->base, buf, n, view->base + at);
  if (r > 0) {
    const uint64_t from = view->base + at;
    // Joins with the latest range only: 512 bytes at 0 and then 512 at 512 become one range of
    // 1024. Writing the same place again adds a new range.
    if (!d.written.empty() && d.written.back().first + d.written.back().second == from) {
      d.written.back().second += static_cast<uint64_t>(r);
    } else {
      d.written.emplace_back(from, static_cast<uint64_t>(r));
    }
  }
  return r;
}

void DiskOpened(int partition) {
  Disk &d = D();
  ++d.openers[partition];
  // A partition's opener counts for the disk as well; DiskClosed undoes both.
  if (partition != 0) ++d.openers[0];
}

void DiskClosed(int partition) {
  // The partition's cache goes before the disk's. If both lose their last opener, this makes two
  // numbered flushes.
  Release(partition);
  if (partition != 0) Release(0);
}

int FlushNode(int node) {
  FlushPoint();
  // With fsyncDoesNothing the flush is still counted and reported as done, but the data stays in
  // the cache.
  if (Faults().fsyncDoesNothing || CacheFlush(node)) return 0;
  errno = EIO;
  return -1;
}

void SyncDisk() {
  FlushPoint();
  // All nodes together count as one flush, and a failed write-back is not reported.
  for (int node = 0; D().imageFd >= 0 && node < kNodes; ++node) CacheFlush(node);
}

void AdviseDisk(const DiskView &view, uint64_t offset, uint64_t length, int advice) {
  if (advice != POSIX_FADV_DONTNEED) return;
  if (offset >= view.size) return;
  CacheDropClean(view.node, view.base, view.base + offset, length);
}

int DiskWrites() { return D().writes; }

// Adds up the overlap of each written range with [from, from + length). Bytes written twice count
// twice, as the ranges may overlap each other.
uint64_t DiskBytesWritten(uint64_t from, uint64_t length) {
  uint64_t bytes = 0;
  for (const auto &w : D().written) {
    const uint64_t first = std::max(w.first, from);
    const uint64_t end = std::min(w.first + w.second, from + length);
    if (end > first) bytes += end - first;
  }
  return bytes;
}
int DiskFlushes() { return D().flushes; }

int RereadPartitions(bool onDisk, int value) {
  const bool busy = PartitionOpen();
  // Logged before the checks return, so refused attempts appear too, with EINVAL taking precedence
  // over EBUSY.
  Event("blkrrpart " + std::to_string(value) + (!onDisk ? " EINVAL" : busy ? " EBUSY" : ""));
  if (!onDisk) {
    errno = EINVAL;
    return -1;
  }
  if (busy) {
    errno = EBUSY;
    return -1;
  }
  // The kernel writes the disk's pages back and drops them before it reads
  // the table.
  FlushPoint();
  // Without this the scan, which reads the image file itself, would miss a new table that is still
  // in the cache.
  CacheFlushAndForget(0);
  ScanPartitions();
  return 0;
}

}  // namespace sim
