// What the fuzz targets share: the input as a file, the promise check and a
// simulated device's root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace fuzz {

// The input; position is where the stream stands.
struct Bytes {
  const uint8_t *data;
  size_t size;
  int64_t position;
};

// A read-only stream over bytes that behaves like a file on disk: seeking
// past the end is allowed and reads nothing there. bytes outlives it. Null
// when the stream cannot be made.
FILE *OpenBytes(Bytes *bytes);

// A broken promise stops the run where it broke.
inline void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// A fresh device directory /tmp/NAME.XXXXXX with the given folders (each
// starting with '/') and a disk image dev/mmcblk0 of imageBytes, removed
// when the fuzzer ends; DEVSIM_ROOT names it. Aborts on any failure. The
// caller restarts the simulated platform.
std::string MakeDeviceRoot(const char *name, std::initializer_list<const char *> folders,
                           off_t imageBytes);

}  // namespace fuzz
