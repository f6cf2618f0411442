// A third implementation of platform/os.h, for tools that run product code
// (the built-in info store) against a device image without changing it.
#include "tools/image_os.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "base/device_paths.h"
#include "platform/os.h"

namespace {

std::string g_image;

// A partition: a window of the image, bounded like the kernel's node.
struct Window {
  int64_t start = 0;  // bytes
  int64_t length = 0;
};
constexpr int kPartitions = 4;
Window g_partitions[kPartitions + 1];  // by number; [0] unused
std::map<int, Window> g_open;          // descriptors of a partition

// The image for the whole device and for a partition that is there;
// the panel and the kernel's attribute files are not there for a tool.
const char *Mapped(const char *path, Window *window) {
  *window = Window();
  if (path == nullptr || g_image.empty()) return nullptr;
  if (std::strcmp(path, kDiskDevice) == 0) return g_image.c_str();
  const size_t disk = std::strlen(kDiskDevice);
  if (std::strncmp(path, kDiskDevice, disk) == 0 && path[disk] == 'p' && path[disk + 1] >= '1' &&
      path[disk + 1] <= '0' + kPartitions && path[disk + 2] == '\0') {
    *window = g_partitions[path[disk + 1] - '0'];
    return window->length != 0 ? g_image.c_str() : nullptr;
  }
  return nullptr;
}

const char *Mapped(const char *path) {
  Window window;
  return Mapped(path, &window);
}

bool ReadOnly(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) == 0; }

// The window of a descriptor, or nullptr for the whole device.
const Window *WindowOf(int fd) {
  const auto found = g_open.find(fd);
  return found == g_open.end() ? nullptr : &found->second;
}

}  // namespace

namespace image_os {
void SetImage(const std::string &path) {
  g_image = path;
  for (Window &w : g_partitions) w = Window();
}
void SetPartition(int number, uint64_t first, uint64_t sectors) {
  if (number < 1 || number > kPartitions) return;
  g_partitions[number] = {static_cast<int64_t>(first * kSectorSize),
                          static_cast<int64_t>(sectors * kSectorSize)};
}
}  // namespace image_os

namespace os {

int open(const char *path, int flags, int mode) {
  Window window;
  const char *image = Mapped(path, &window);
  if (image == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (!ReadOnly(flags) || (flags & O_CREAT) != 0) {
    errno = EROFS;
    return -1;
  }
  const int fd = ::open(image, flags, mode);
  if (fd >= 0 && window.length != 0) {
    g_open[fd] = window;
    ::lseek(fd, window.start, SEEK_SET);
  }
  return fd;
}
int close(int fd) {
  g_open.erase(fd);
  return ::close(fd);
}
long read(int fd, void *buf, size_t count) {
  const Window *w = WindowOf(fd);
  if (w != nullptr) {
    const int64_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    const int64_t left = std::max<int64_t>(0, w->start + w->length - at);
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), left));
  }
  return ::read(fd, buf, count);
}
// Descriptors are opened read-only; refuse here as well, whatever fd is.
long write(int, const void *, size_t) {
  errno = EBADF;
  return -1;
}
long pread(int fd, void *buf, size_t count, int64_t offset) {
  const Window *w = WindowOf(fd);
  if (w != nullptr) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    const int64_t left = std::max<int64_t>(0, w->length - offset);
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), left));
    offset += w->start;
  }
  return ::pread(fd, buf, count, static_cast<off_t>(offset));
}
long pwrite(int, const void *, size_t, int64_t) {
  errno = EBADF;
  return -1;
}
int64_t lseek(int fd, int64_t offset, int whence) {
  const Window *w = WindowOf(fd);
  if (w == nullptr) return ::lseek(fd, offset, whence);
  int64_t to = offset;
  if (whence == SEEK_CUR) {
    const int64_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    to += at - w->start;
  } else if (whence == SEEK_END) {
    to += w->length;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  const int64_t at = ::lseek(fd, w->start + to, SEEK_SET);
  return at < 0 ? at : at - w->start;
}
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
// A stream has no window: only the whole device opens as one.
FILE *fopen(const char *path, const char *mode) {
  Window window;
  const char *image = Mapped(path, &window);
  if (window.length != 0) {
    errno = ENODEV;
    return nullptr;
  }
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
int sync_file_range(int, int64_t, int64_t, unsigned) { return 0; }
// The process's own memory, as on any other platform.
int madvise(void *addr, size_t length, int advice) { return ::madvise(addr, length, advice); }

}  // namespace os
