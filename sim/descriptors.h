// Open descriptors: what each device path opens (a plain file of the device
// directory, the disk, a partition window or the framebuffer) and the table
// of descriptors the platform hands out.
#pragma once

#include <cstdint>
#include <string>

#include "sim/disk.h"

namespace sim {

enum class Kind { kPlain, kDisk, kWindow, kFb };

struct Descriptor {
  Kind kind = Kind::kPlain;
  int hostFd = -1;     // also the number the caller sees
  std::string device;  // the path opened, in its plain form
  // The disk and partition windows only.
  DiskView view;
  uint64_t pos = 0;
};

// The kind of device a path (in its plain form) names; `partition` gets N of
// /dev/mmcblk0pN.
Kind Classify(const std::string &device, int *partition);

// Maps a device path to its host path, or fails the way the path's open
// would: refused outside the root, EIO where the fault plan says so (a
// path that fails to open, or one on a card pulled out).
bool ResolveOpenable(const char *path, std::string *device, std::string *host);

// os::open: a descriptor, or -1 with errno set.
int OpenDescriptor(const char *path, int flags, int mode);

// The descriptor of `fd`, or nullptr with EBADF.
Descriptor *FindDescriptor(int fd);

// os::close.
int CloseDescriptor(int fd);

// A power-on forgets every descriptor.
void CloseAllDescriptors();

// os::access: a partition exists only while the kernel's table has it.
int AccessDevice(const char *path, int mode);

}  // namespace sim
