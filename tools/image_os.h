// A read-only platform for tools: product code that opens "/dev/mmcblk0"
// reads a device image file instead, and "/dev/mmcblk0pN" a window of it
// that the tool names. Nothing can be written through it, and every other
// device, file system attribute or command is refused.
#pragma once

#include <cstdint>
#include <string>

namespace image_os {

// The image file that stands for /dev/mmcblk0 from now on; no partition.
void SetImage(const std::string &path);

// Partition `number` (1 to 4) from now on: `sectors` sectors of the image
// from sector `first`, as the kernel would show it; 0 sectors: none.
void SetPartition(int number, uint64_t first, uint64_t sectors);

}  // namespace image_os
