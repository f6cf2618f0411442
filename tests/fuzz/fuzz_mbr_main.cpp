// libFuzzer target: the partition tool's argument vector.
//
// The input's bytes, split at each NUL, are the arguments after the tool's
// name (at most 12). The tool runs on a simulated device whose first sector
// is cleared before each call. Besides the sanitizers' own checks, the
// target traps when the tool returns other than 0, or leaves on the disk's
// first 4 KiB anything but nothing or a table of the fixed layout: whole
// cylinders, partitions 2 to 4 of 800, 100 and 100 cylinders one after the
// other, the signature, and nothing else written.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "partition/layout.h"
#include "partition/mbr.h"
#include "partition/mbr_table.h"
#include "sim/sim.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxArguments = 12;
constexpr size_t kChecked = 4096;

std::string g_image;

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// The harness's own calls on the image: a failure there is the host's, and
// says which call and why before it stops the run.
void CheckHost(bool ok, const char *call) {
  if (ok) return;
  fprintf(stderr, "fuzz_mbr_main: %s of %s failed: %s\n", call, g_image.c_str(), strerror(errno));
  __builtin_trap();
}

void CheckFirstSectors() {
  uint8_t bytes[kChecked];
  const int fd = ::open(g_image.c_str(), O_RDONLY);
  CheckHost(fd >= 0, "open");
  CheckHost(::pread(fd, bytes, kChecked, 0) == static_cast<ssize_t>(kChecked), "pread");
  ::close(fd);
  for (size_t i = 512; i < kChecked; ++i) Check(bytes[i] == 0);
  bool untouched = true;
  for (size_t i = 0; i < 512; ++i) untouched = untouched && bytes[i] == 0;
  if (untouched) return;

  for (size_t i = 0; i < kMbrFirstEntryAt; ++i) Check(bytes[i] == 0);
  const MbrTable table = ParseMbr(bytes);
  Check(table.signature);
  uint64_t next = kFirstPartitionStart;
  for (int k = 0; k < kMbrEntryCount; ++k) {
    const MbrEntry &e = table.entry[k];
    Check(e.status() == 0 && e.type() == kLayoutEntryHeads[k][kMbrEntryTypeAt]);
    const uint64_t first = e.first, count = e.count;
    Check(first == next);
    if (k == 0) {
      Check(count > 0 && (first + count) % kSectorsPerCylinder == 0);
    } else {
      Check(count == kPartitionCylinders[k] * kSectorsPerCylinder);
    }
    next = first + count;
  }
  Check(next <= UINT32_MAX);  // no field wrapped
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_image = fuzz::MakeDeviceRoot("fuzz_mbr_main", {"/dev"}, off_t{1} << 30) + "/dev/mmcblk0";
  sim::Restart();
  // The option parser's complaints would only flood the log.
  opterr = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t zero[512] = {0};
  const int fd = ::open(g_image.c_str(), O_WRONLY);
  CheckHost(fd >= 0, "open");
  CheckHost(::pwrite(fd, zero, sizeof zero, 0) == 512, "pwrite");
  ::close(fd);

  std::vector<std::string> words(1, "mbr");
  std::string word;
  for (size_t i = 0; i <= size && words.size() <= kMaxArguments; ++i) {
    if (i == size || data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  // Writable copies, as a real argument vector is; getopt permutes them.
  std::vector<std::vector<char>> storage;
  for (const std::string &w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
  std::vector<char *> argv;
  for (std::vector<char> &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  Check(mbr_main(static_cast<int>(words.size()), argv.data()) == 0);
  CheckFirstSectors();
  return 0;
}
