// libFuzzer target: the text of /sys/block/mmcblk0/size.
//
// The input is the whole file on a simulated device. Besides the sanitizers'
// own checks (a read past the run's 16 bytes, an overflow anywhere the count
// goes), the target traps when the count differs from the leading number of
// the file's first 16 bytes held to the int range, and then hands the count
// to what the run does with it: the store's load from the reserved tail and
// the positions of every module and of the partitions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "partition/layout.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/sector_count.h"

namespace {

std::string g_sizeFile;
constexpr uint64_t kImageBytes = uint64_t{64} << 20;

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// What the count must be: blanks, a sign, digits, within 16 bytes and before
// a NUL; clamped at the int range.
int64_t Expected(const uint8_t *data, size_t size) {
  const size_t n = size < 16 ? size : 16;
  size_t i = 0;
  auto at = [&](size_t k) { return k < n ? static_cast<int>(data[k]) : 0; };
  while (at(i) != 0 && std::isspace(at(i))) ++i;
  bool negative = false;
  if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
  int64_t value = 0;
  for (; at(i) >= '0' && at(i) <= '9'; ++i) {
    value = value * 10 + (at(i) - '0');
    if (value > int64_t{INT_MAX} + 1) value = int64_t{INT_MAX} + 1;
  }
  value = negative ? -value : value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string root =
      fuzz::MakeDeviceRoot("fuzz_size_file", {"/dev", "/sys", "/sys/block", "/sys/block/mmcblk0"},
                           static_cast<off_t>(kImageBytes));
  g_sizeFile = root + "/sys/block/mmcblk0/size";
  sim::Restart();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = ::open(g_sizeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  const int count = ReadSectorCount();
  Check(count == Expected(data, size));

  // As the run uses it: an unsigned count for the store and the layout.
  const uint32_t sectors = static_cast<uint32_t>(count);
  const unsigned long long bytes = static_cast<unsigned long long>(sectors) * 512u;
  Check(bytes == uint64_t{sectors} << 9);
  BuiltinInfoGetter store;
  const int loaded = store.Init(sectors);
  // The version block is read whole when it lies inside the image, and one
  // that cannot be read is the load's failure, never a blank device. The
  // image's block is blank (no "boot"), so the OEM record and the serial
  // are not read at all: a count that puts only them outside still loads.
  const bool inside =
      SectorBeforeEnd(sectors, kVersionBlockSectorsBeforeEnd) + kVersionBlockBytes <= kImageBytes;
  Check(sectors == 0 ? loaded == kErrOpen : loaded == (inside ? 1 : kErrInfoUnreadable));
  for (const ModuleInfo &m : kModules) {
    if (m.distance != 0) (void)RegionStart(sectors, m.distance);
  }
  (void)SectorBeforeEnd(sectors, kVersionBlockSectorsBeforeEnd);
  (void)PartitionLayout(sectors);
  return 0;
}
