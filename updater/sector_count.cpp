/*
 * Turns text into an int held to its range, and reads the built-in device's sector count that way.
 */
#include "updater/sector_count.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/device_paths.h"
#include "platform/os.h"

int LeadingInt(const char *text) {
  errno = 0;
  const long value = strtol(text, nullptr, 10);
  // Where long has 64 bits, 3000000000 comes back as 2147483647.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int ReadSectorCount() {
  char text[17] = {0};  // 16 bytes read, and room for the terminator
  const int fd = os::open(kDiskSizeFile, O_RDONLY);
  if (fd >= 0) {
    if (os::read(fd, text, 16) < 0) text[0] = '\0';
    os::close(fd);
  }
  return LeadingInt(text);
}
