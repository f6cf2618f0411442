// What the fuzz targets share: the input as a file and the promise check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

}  // namespace fuzz
