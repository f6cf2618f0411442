// The only door from product code to the operating system.
//
// Each function has the name and the signature of the C library call it
// stands for, with 64-bit file offsets. platform/os_linux.cpp forwards to the
// C library; sim/ answers them from a simulated device directory.
#pragma once

#include <fcntl.h>     // O_* flags, POSIX_FADV_*
#include <sys/mman.h>  // PROT_*, MAP_*
#include <sys/vfs.h>   // struct statfs
#include <unistd.h>    // F_OK, SEEK_*

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace os {

int open(const char *path, int flags, int mode = 0);
int close(int fd);
long read(int fd, void *buf, size_t count);
long write(int fd, const void *buf, size_t count);
long pread(int fd, void *buf, size_t count, int64_t offset);
long pwrite(int fd, const void *buf, size_t count, int64_t offset);
int64_t lseek(int fd, int64_t offset, int whence);
// Requests whose argument is a record passed by address.
int ioctl(int fd, unsigned long request, void *arg);
// Requests whose argument is a plain integer.
int ioctl(int fd, unsigned long request, int value);
void *mmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset);
int munmap(void *addr, size_t length);
// Advice on the process's own memory (MADV_*): a hint the kernel may refuse.
int madvise(void *addr, size_t length, int advice);
FILE *fopen(const char *path, const char *mode);
int access(const char *path, int mode);
int system(const char *command);
unsigned sleep(unsigned seconds);
void sync();
int fsync(int fd);
int fdatasync(int fd);
// As the C library's: returns 0 or an error number, and leaves errno alone.
int posix_fadvise(int fd, int64_t offset, int64_t length, int advice);
// Begins writing the range's dirty pages to the medium (flags as the C
// library's, SYNC_FILE_RANGE_*): a start, never a guarantee; fdatasync is.
int sync_file_range(int fd, int64_t offset, int64_t length, unsigned flags);
// A folder of the caller's own, mode 0700: `path_template` ends in "XXXXXX",
// which is replaced by the name chosen.
char *mkdtemp(char *path_template);
int unlink(const char *path);
int rmdir(const char *path);
int statfs(const char *path, struct statfs *buf);

}  // namespace os
