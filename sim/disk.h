// The simulated disk: the image dev/mmcblk0, the partition windows the
// kernel last found in its table, and the one path every device read and
// write takes.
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

// Forgets the write count and the open image, and scans the partition table
// as the kernel does when it starts (devsim/partitions tells what it found).
void PowerOnDisk();

// The host path of the image.
std::string ImagePath();

// Whether partition N (1 to 4) exists in the table the kernel last read.
bool HasPartition(int n);

// The view of the disk (partition 0) or of a partition; false with ENOENT
// when the partition does not exist, or errno of the image's open.
bool ViewOf(int partition, int accessMode, DiskView *view);

// Reads and writes at a byte offset of the view, bounded by it as a block
// device is: a read at its end returns 0, a write there fails with ENOSPC.
// Every device write goes through DiskWrite: it counts the write, and the
// fault plan may cut the power before it.
long DiskRead(DiskView *view, void *buf, size_t count, uint64_t at);
long DiskWrite(DiskView *view, const void *buf, size_t count, uint64_t at);

// Device writes since the power-on.
int DiskWrites();

// BLKRRPART on a descriptor of the disk (`onDisk`) or of a partition, with
// or without a partition open: logged, then EINVAL, EBUSY, or a new scan.
int RereadPartitions(bool onDisk, bool partitionOpen, int value);

}  // namespace sim
