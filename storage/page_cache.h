// The block device's page cache, between a write and the proof that it is on
// the medium.
#pragma once

#include <fcntl.h>

#include <cstdint>

#include "platform/os.h"

// Larger than any page size of the kernels the device runs.
constexpr int64_t kPageRoom = 1 << 16;

// Drops the cached pages over `n` bytes at `at` of the open device, so that
// the next read of them comes from the medium. The kernel keeps partly
// covered pages, so the range is widened to whole pages of any size the
// kernel may use; only clean pages go, so flush first. 0 on success.
inline int DropCachedPages(int device, int64_t at, int64_t n) {
  const int64_t first = at & ~(kPageRoom - 1);
  const int64_t end = (at + n + kPageRoom - 1) & ~(kPageRoom - 1);
  return os::posix_fadvise(device, first, end - first, POSIX_FADV_DONTNEED);
}
