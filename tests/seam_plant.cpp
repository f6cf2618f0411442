// What the seam check must find: direct calls past platform/os.h, one in
// the form a text search missed, one from a header, one through the C++
// library. Built only to be checked, never linked into a program.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/os.h"

namespace {

inline int SyncBoth(int fd) { return fsync(fd) | os::close(fd); }

}  // namespace

int SeamPlant(const char *path) {
  const int fd = ::open(path, O_RDONLY);
  std::ifstream in(path);
  return SyncBoth(fd) + static_cast<int>(in.good());
}
