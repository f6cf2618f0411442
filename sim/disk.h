// The simulated disk: the image dev/mmcblk0 (its medium), the partition
// windows the kernel last found in its table, and the one path every device
// read, write and flush takes, through the volatile cache (disk_cache.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// What a descriptor of the disk (node 0) or of partition N (node N) sees:
// a byte range of the image.
struct DiskView {
  int node = 0;
  uint64_t base = 0;
  uint64_t size = 0;
  bool readable = false;
  bool writable = false;
  // Set by the fault plan's corrupt-readback-of-write.
  bool corruptNextRead = false;
};

// Forgets the counts, the cache and the open image, and scans the partition
// table as the kernel does when it starts (devsim/partitions tells what it
// found).
void PowerOnDisk();

// An orderly end of the power-on (the process ends, or a test restarts the
// device): the kernel writes every dirty page back in time. devsim/counts
// then records the device writes and flushes of the power-on.
void ShutDownDisk();

// The power fails: the cache loses what the fault plan's model says.
void CutDiskPower();

// The host path of the image.
std::string ImagePath();

// Whether partition N (1 to 4) exists in the table the kernel last read.
bool HasPartition(int n);

// The view of the disk (partition 0) or of a partition; false with ENOENT
// when the partition does not exist, or errno of the image's open.
bool ViewOf(int partition, int accessMode, DiskView *view);

// Reads and writes at a byte offset of the view, bounded by it as a block
// device is: a read at its end returns 0, a write there fails with ENOSPC.
// Every device write goes through DiskWrite: it counts the write, the fault
// plan may cut the power before it, and it stays in the cache.
long DiskRead(DiskView *view, void *buf, size_t count, uint64_t at);
long DiskWrite(DiskView *view, const void *buf, size_t count, uint64_t at);

// A descriptor of the disk (partition 0) or a partition was opened or
// closed. Opening a partition opens the disk too; the last close of a node
// (none held by another opener, see the fault plan) is a flush of its pages,
// which it then forgets, as the kernel does.
void DiskOpened(int partition);
void DiskClosed(int partition);

// fsync and fdatasync of a node: a flush. -1 with EIO when the medium
// refused a page.
int FlushNode(int node);

// sync: a flush of every node.
void SyncDisk();

// posix_fadvise on a view: POSIX_FADV_DONTNEED drops the clean pages wholly
// inside the range (offset and length within the view, length 0 to its
// end); dirty pages stay, as the kernel only starts their write-back.
void AdviseDisk(const DiskView &view, uint64_t offset, uint64_t length, int advice);

// Device writes and flushes since the power-on.
int DiskWrites();
// Bytes the device writes since the power-on put into the image range
// [from, from + length), a byte written twice counted twice.
uint64_t DiskBytesWritten(uint64_t from, uint64_t length);
int DiskFlushes();

// BLKRRPART on a descriptor of the disk (`onDisk`) or of a partition:
// logged, then EINVAL, EBUSY while a partition is open, or a flush of the
// disk's pages, which it then forgets, and a new scan.
int RereadPartitions(bool onDisk, int value);

}  // namespace sim
