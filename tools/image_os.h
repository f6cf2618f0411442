// A read-only platform for tools: product code that opens "/dev/mmcblk0"
// reads a device image file instead. Nothing can be written through it, and
// every other device, file system attribute or command is refused.
#pragma once

#include <string>

namespace image_os {

// The image file that stands for /dev/mmcblk0 from now on.
void SetImage(const std::string &path);

}  // namespace image_os
