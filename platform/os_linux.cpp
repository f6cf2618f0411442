// The real platform: every call goes straight to the C library.
#include <sys/ioctl.h>

#include <cstdlib>

#include "platform/os.h"

// Forwards each call in the os namespace to the global C library function of the same name and
// hands its result back unchanged. The leading :: is what keeps a wrapper from calling itself.
// Nothing is retried, so short reads and writes and EINTR reach the caller. The assertion guards
// the conversion of int64_t offsets to off_t: with 32 bits, positions from 2 GiB up would not fit.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace os {

// The C library reads mode only when flags may create a file, so passing the default 0 otherwise
// does nothing.
int open(const char *path, int flags, int mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
long read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
long write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
long pread(int fd, void *buf, size_t count, int64_t offset) {
  return ::pread(fd, buf, count, offset);
}
long pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  return ::pwrite(fd, buf, count, offset);
}
int64_t lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
// A literal 0 picks this overload, since int matches it exactly.
int ioctl(int fd, unsigned long request, int value) { return ::ioctl(fd, request, value); }
// Failure is MAP_FAILED, not null.
void *mmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int munmap(void *addr, size_t length) { return ::munmap(addr, length); }
int madvise(void *addr, size_t length, int advice) { return ::madvise(addr, length, advice); }
FILE *fopen(const char *path, const char *mode) { return ::fopen(path, mode); }
int access(const char *path, int mode) { return ::access(path, mode); }
// The command writes to the same standard output: what the program printed
// before it must come first.
int system(const char *command) {
  fflush(stdout);
  return ::system(command);
}
unsigned sleep(unsigned seconds) { return ::sleep(seconds); }
void sync() { ::sync(); }
int fsync(int fd) { return ::fsync(fd); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int posix_fadvise(int fd, int64_t offset, int64_t length, int advice) {
  return ::posix_fadvise(fd, offset, length, advice);
}
int sync_file_range(int fd, int64_t offset, int64_t length, unsigned flags) {
  return ::sync_file_range(fd, offset, length, flags);
}
// Writes into path_template, so a string literal must not be passed.
char *mkdtemp(char *path_template) { return ::mkdtemp(path_template); }
int unlink(const char *path) { return ::unlink(path); }
int rmdir(const char *path) { return ::rmdir(path); }
int statfs(const char *path, struct statfs *buf) { return ::statfs(path, buf); }

}  // namespace os
