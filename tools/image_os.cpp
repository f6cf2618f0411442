// A third implementation of platform/os.h, for tools that run product code
// (the built-in info store) against a device image without changing it.
#include "tools/image_os.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/device_paths.h"
#include "platform/os.h"

namespace {

std::string g_image;

// Only the whole device is mapped; partitions, the panel and the kernel's
// attribute files are not there for a tool.
const char *Mapped(const char *path) {
  if (path != nullptr && std::strcmp(path, kDiskDevice) == 0 && !g_image.empty()) {
    return g_image.c_str();
  }
  return nullptr;
}

bool ReadOnly(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) == 0; }

}  // namespace

namespace image_os {
void SetImage(const std::string &path) { g_image = path; }
}  // namespace image_os

namespace os {

int open(const char *path, int flags, int mode) {
  const char *image = Mapped(path);
  if (image == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (!ReadOnly(flags) || (flags & O_CREAT) != 0) {
    errno = EROFS;
    return -1;
  }
  return ::open(image, flags, mode);
}
int close(int fd) { return ::close(fd); }
long read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
// Descriptors are opened read-only; refuse here as well, whatever fd is.
long write(int, const void *, size_t) {
  errno = EBADF;
  return -1;
}
long pread(int fd, void *buf, size_t count, int64_t offset) {
  return ::pread(fd, buf, count, static_cast<off_t>(offset));
}
long pwrite(int, const void *, size_t, int64_t) {
  errno = EBADF;
  return -1;
}
int64_t lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int ioctl(int, unsigned long, void *) {
  errno = ENOTTY;
  return -1;
}
int ioctl(int, unsigned long, int) {
  errno = ENOTTY;
  return -1;
}
void *mmap(void *, size_t, int, int, int, int64_t) {
  errno = ENODEV;
  return MAP_FAILED;
}
int munmap(void *, size_t) {
  errno = EINVAL;
  return -1;
}
FILE *fopen(const char *path, const char *mode) {
  const char *image = Mapped(path);
  if (image == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
    errno = image == nullptr ? ENOENT : EROFS;
    return nullptr;
  }
  return ::fopen(image, "r");
}
int access(const char *path, int mode) {
  const char *image = Mapped(path);
  if (image == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if ((mode & W_OK) != 0) {
    errno = EROFS;
    return -1;
  }
  return ::access(image, mode);
}
int system(const char *) { return -1; }
unsigned sleep(unsigned) { return 0; }
void sync() {}
// Nothing is ever written, so there is nothing to flush or drop.
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
int posix_fadvise(int, int64_t, int64_t, int) { return 0; }

}  // namespace os
