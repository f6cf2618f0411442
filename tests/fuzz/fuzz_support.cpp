#include "tests/fuzz/fuzz_support.h"

#include <cstring>

namespace fuzz {
namespace {

ssize_t ReadBytes(void *cookie, char *buffer, size_t count) {
  Bytes *b = static_cast<Bytes *>(cookie);
  if (b->position >= static_cast<int64_t>(b->size)) return 0;
  const size_t left = b->size - static_cast<size_t>(b->position);
  const size_t n = count < left ? count : left;
  memcpy(buffer, b->data + b->position, n);
  b->position += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

int SeekBytes(void *cookie, off64_t *offset, int whence) {
  Bytes *b = static_cast<Bytes *>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = b->position;
  if (whence == SEEK_END) base = static_cast<int64_t>(b->size);
  if (*offset > 0 && base > INT64_MAX - *offset) return -1;
  const int64_t target = base + *offset;
  if (target < 0) return -1;
  b->position = target;
  *offset = target;
  return 0;
}

}  // namespace

FILE *OpenBytes(Bytes *bytes) {
  cookie_io_functions_t io = {ReadBytes, nullptr, SeekBytes, nullptr};
  return fopencookie(bytes, "rb", io);
}

}  // namespace fuzz
