// Streams over simulated block devices.
#include "sim/stdio_cookie.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os.h"

namespace sim {

namespace {

int FdOf(void *cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t CookieRead(void *cookie, char *buf, size_t size) {
  return os::read(FdOf(cookie), buf, size);
}

ssize_t CookieWrite(void *cookie, const char *buf, size_t size) {
  const long n = os::write(FdOf(cookie), buf, size);
  return n < 0 ? 0 : n;
}

int CookieSeek(void *cookie, off64_t *offset, int whence) {
  const int64_t at = os::lseek(FdOf(cookie), *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CookieClose(void *cookie) { return os::close(FdOf(cookie)); }

int FlagsOfMode(const char *mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

}  // namespace

FILE *OpenDeviceStream(const char *path, const char *mode) {
  const int flags = FlagsOfMode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = os::open(path, flags, 0);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE *f = ::fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
  if (f == nullptr) os::close(fd);
  return f;
}

}  // namespace sim
