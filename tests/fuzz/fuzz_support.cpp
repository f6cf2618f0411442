/*
 * Serves fuzz input as a read-only stdio stream over memory, and builds a temporary directory tree
 * with a blank device image. The stream's callbacks keep their position in the caller's Bytes,
 * which must outlive the stream. The tree's path is published in DEVSIM_ROOT, and a failed setup
 * step aborts.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fuzz {
namespace {

ssize_t ReadBytes(void *cookie, char *buffer, size_t count) {
  Bytes *b = static_cast<Bytes *>(cookie);
  // A seek may leave the position past the end; without this test the unsigned subtraction below
  // would wrap.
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
  // Only a positive offset can overflow, since base is never negative.
  if (*offset > 0 && base > INT64_MAX - *offset) return -1;
  const int64_t target = base + *offset;
  if (target < 0) return -1;
  b->position = target;
  *offset = target;
  return 0;
}

std::string g_root;

}  // namespace

FILE *OpenBytes(Bytes *bytes) {
  cookie_io_functions_t io = {ReadBytes, nullptr, SeekBytes, nullptr};
  return fopencookie(bytes, "rb", io);
}

std::string MakeDeviceRoot(const char *name, std::initializer_list<const char *> folders,
                           off_t imageBytes) {
  const std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> dir(pattern.c_str(), pattern.c_str() + pattern.size() + 1);
  if (::mkdtemp(dir.data()) == nullptr) abort();
  const std::string root = dir.data();
  g_root = root;
  // The device directory goes when the fuzzer ends.
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
  });
  // mkdir makes one level, so parents come first, and "/dev" must be listed for the image.
  for (const char *sub : folders) {
    if (::mkdir((root + sub).c_str(), 0755) != 0) abort();
  }
  const int fd = ::open((root + "/dev/mmcblk0").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ::ftruncate(fd, imageBytes) != 0) abort();
  ::close(fd);
  ::setenv("DEVSIM_ROOT", root.c_str(), 1);
  return root;
}

}  // namespace fuzz
