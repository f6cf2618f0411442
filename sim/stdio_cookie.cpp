// Streams over simulated block devices.
#include "sim/stdio_cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os.h"
#include "sim/fault_plan.h"

namespace sim {

namespace {

// The descriptor number itself travels in the pointer's bits, so the cookie owns no memory and
// must never be dereferenced.
int FdOf(void *cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t CookieRead(void *cookie, char *buf, size_t size) {
  return os::read(FdOf(cookie), buf, size);
}

ssize_t CookieWrite(void *cookie, const char *buf, size_t size) {
  const long n = os::write(FdOf(cookie), buf, size);
  // A stream's write hook reports failure as 0; a negative count is not allowed there.
  return n < 0 ? 0 : n;
}

// `offset` works both ways: it brings the requested displacement and must leave holding the
// resulting absolute position.
int CookieSeek(void *cookie, off64_t *offset, int whence) {
  const int64_t at = os::lseek(FdOf(cookie), *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CookieClose(void *cookie) { return os::close(FdOf(cookie)); }

// Looks at the first letter and for a '+' anywhere, so "r+b" and "rb+" both give O_RDWR. The
// failure value is -1 because O_RDONLY is 0.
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

// A file the fault plan names, read through a stream that counts what it
// returns and, under rereads-differ, inverts every byte once a read has
// returned the file's last one.
struct CardFile {
  int fd;
  std::string device;
  bool rereadsDiffer;
  // Never cleared once set, so seeking back to the start does not restore the true bytes.
  bool readWhole;
};

uint64_t &CardBytes() {
  static uint64_t bytes = 0;
  return bytes;
}

// `size` is what stdio asks to fill its buffer, so the count can exceed what the stream's user
// consumed. With rereadsDiffer, a 10-byte file read in one call comes back true; after a rewind
// the same 10 bytes come back inverted.
ssize_t CardRead(void *cookie, char *buf, size_t size) {
  CardFile *c = static_cast<CardFile *>(cookie);
  if (ReadFails(c->device)) return -1;
  const ssize_t n = ::read(c->fd, buf, size);
  if (n <= 0) return n;
  CardBytes() += static_cast<uint64_t>(n);
  if (!c->rereadsDiffer) return n;
  if (c->readWhole) {
    for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(~buf[i]);
  }
  struct stat st;
  // Tested after the inversion above, so the read that reaches the end is still returned
  // unaltered. Comparing positions also catches a reader that stops at the last byte without
  // meeting end of file.
  if (::fstat(c->fd, &st) == 0 && ::lseek(c->fd, 0, SEEK_CUR) >= st.st_size) c->readWhole = true;
  return n;
}

ssize_t CardWrite(void *, const char *, size_t) { return 0; }

int CardSeek(void *cookie, off64_t *offset, int whence) {
  const off64_t at = ::lseek64(static_cast<CardFile *>(cookie)->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CardClose(void *cookie) {
  CardFile *c = static_cast<CardFile *>(cookie);
  const int rc = ::close(c->fd);
  delete c;
  return rc;
}

}  // namespace

FILE *OpenPlanStream(const std::string &device, const char *host, bool rereadsDiffer) {
  const int fd = ::open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {CardRead, CardWrite, CardSeek, CardClose};
  CardFile *c = new CardFile{fd, device, rereadsDiffer, false};
  FILE *f = ::fopencookie(c, "r", io);
  // Without a stream nothing else will call the close hook, so the descriptor and the CardFile are
  // released here.
  if (f == nullptr) CardClose(c);
  return f;
}

uint64_t CountedBytesRead() { return CardBytes(); }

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
