// The verified module writer against dd + cmp on the same files.
//
// On a simulated 1 GiB device in a temporary folder:
//   1. a 256 MiB FileSystem module through UpdateFileSystem, against
//      `dd bs=256K conv=notrunc` of the same bytes to partition 2 of the image
//      followed by `cmp` of that range with the package;
//   2. a 6 MiB Kernel module in 512-byte chunks through UpdateKernel, against
//      `dd bs=512` + `cmp` at the Kernel region;
//   3. the peak resident size of a 256 MiB write against a 1 MiB write, each
//      in a fresh process.
// Each pair runs alternately a few rounds; the best time of each counts.
// Goals: ratios at most 1.0, and the peak sizes within 1 MiB of each other.
//
// bench_module_write [--rounds N] [--keep]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/le.h"
#include "partition/layout.h"
#include "sim/device.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"

namespace {

constexpr uint32_t kSectors = 2097152;  // 1 GiB
constexpr uint64_t kEnd = uint64_t{kSectors} * 512;
constexpr PartitionSpan kPart2 = PartitionLayout(kSectors).part[1];  // the run's layout
constexpr uint64_t kPart2Start = kPart2.first;
constexpr uint64_t kFsBytes = 256ull << 20;
constexpr uint64_t kKernelBytes = 6ull << 20;
constexpr uint64_t kKernelAt = kEnd - 0x1501000;

struct Files {
  std::string dir;
  std::string root;
  std::string image;
  std::string fsPackage;
  std::string kernelPackage;
  std::string smallPackage;
};

bool WritePattern(const std::string &path, uint64_t size, uint32_t seed) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint32_t> block(1 << 16);
  uint32_t x = seed;
  for (uint64_t done = 0; done < size;) {
    for (uint32_t &w : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 4, size - done));
    if (fwrite(block.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    done += n;
  }
  return fclose(f) == 0;
}

bool WriteMbr(const std::string &image) {
  unsigned char mbr[kMbrBytes] = {0};
  unsigned char *entry = mbr + kMbrFirstEntryAt + kMbrEntryBytes;
  entry[4] = 0x83;
  PutLe32(entry + kMbrEntryFirstAt, kPart2.first);
  PutLe32(entry + kMbrEntryCountAt, kPart2.count);
  mbr[kMbrSignatureAt] = 0x55;
  mbr[kMbrSignatureAt + 1] = 0xAA;
  FILE *f = fopen(image.c_str(), "r+b");
  if (f == nullptr) return false;
  const bool ok = fwrite(mbr, 1, sizeof mbr, f) == sizeof mbr;
  return fclose(f) == 0 && ok;
}

bool Prepare(Files *files) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/benchwrite-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return false;
  files->dir = pattern;
  files->root = files->dir + "/device";
  files->image = files->root + kDiskDevice;
  files->fsPackage = files->dir + "/fs.bin";
  files->kernelPackage = files->dir + "/kernel.bin";
  files->smallPackage = files->dir + "/small.bin";
  devsim::DeviceOptions options;
  options.sectors = kSectors;
  std::string error;
  if (!devsim::CreateDevice(files->root, options, &error)) {
    fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  return WriteMbr(files->image) && WritePattern(files->fsPackage, kFsBytes, 1) &&
         WritePattern(files->kernelPackage, kKernelBytes, 2) &&
         WritePattern(files->smallPackage, 1 << 20, 3);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The product's writer, with its log out of the way.
int WriteModule(const Files &files, int slot, const std::string &package, uint64_t size) {
  setenv("DEVSIM_ROOT", files.root.c_str(), 1);
  sim::Restart();
  FILE *in = fopen(package.c_str(), "rb");
  if (in == nullptr) return -1;
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  BuiltinInfoGetter store;
  store.Init(kSectors);
  const int rc = store.UpdateModule(kModules[slot], in, static_cast<int>(size));
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(in);
  return rc;
}

double TimeWriter(const Files &files, int slot, const std::string &package, uint64_t size) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = WriteModule(files, slot, package, size);
  const double t = Seconds(start);
  if (rc != 1) {
    fprintf(stderr, "bench: the writer returned %d\n", rc);
    return -1;
  }
  return t;
}

double TimeDdCmp(const Files &files, const std::string &package, uint64_t at, uint64_t size,
                 const char *bs) {
  const std::string dd = "dd if=" + package + " of=" + files.image + " bs=" + bs +
                         " conv=notrunc oflag=seek_bytes seek=" + std::to_string(at) +
                         " status=none";
  const std::string cmp = "cmp -n " + std::to_string(size) + " " + package + " " + files.image +
                          " 0 " + std::to_string(at);
  const auto start = std::chrono::steady_clock::now();
  const int a = system(dd.c_str());
  const int b = system(cmp.c_str());
  const double t = Seconds(start);
  if (a != 0 || b != 0) {
    fprintf(stderr, "bench: dd %d, cmp %d\n", a, b);
    return -1;
  }
  return t;
}

bool SameBytes(const Files &files, const std::string &package, uint64_t at, uint64_t size) {
  const std::string cmp = "cmp -s -n " + std::to_string(size) + " " + package + " " + files.image +
                          " 0 " + std::to_string(at);
  return system(cmp.c_str()) == 0;
}

struct Pair {
  double writer = 1e30;
  double ddCmp = 1e30;
};

Pair Race(const Files &files, int rounds, int slot, const std::string &package, uint64_t at,
          uint64_t size, const char *bs) {
  Pair best;
  for (int r = 0; r < rounds; ++r) {
    const double w = TimeWriter(files, slot, package, size);
    // The region starts out empty: the first round proves the writer wrote it.
    if (r == 0 && !SameBytes(files, package, at, size)) {
      fprintf(stderr, "bench: the writer's region differs from the package\n");
      return Pair{-1, -1};
    }
    const double d = TimeDdCmp(files, package, at, size, bs);
    if (w < 0 || d < 0) return Pair{-1, -1};
    best.writer = std::min(best.writer, w);
    best.ddCmp = std::min(best.ddCmp, d);
  }
  return best;
}

// Peak resident size, in KiB, of a fresh process that writes one module.
long PeakKib(const Files &files, const std::string &package, uint64_t size) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string bytes = std::to_string(size);
    execl("/proc/self/exe", "bench_module_write", "--child", files.root.c_str(), package.c_str(),
          bytes.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

int Child(const char *root, const char *package, const char *bytes) {
  Files files;
  files.root = root;
  return WriteModule(files, kSlotFileSystem, package, strtoull(bytes, nullptr, 10)) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);
  int rounds = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      fprintf(stderr, "usage: bench_module_write [--rounds N] [--keep]\n");
      return 2;
    }
  }

  Files files;
  if (!Prepare(&files)) {
    fprintf(stderr, "bench: cannot prepare the device and packages\n");
    return 1;
  }
  printf("device %s, %d rounds, best of each\n\n", files.root.c_str(), rounds);
  bool ok = true;

  const Pair fs =
      Race(files, rounds, kSlotFileSystem, files.fsPackage, kPart2Start * 512, kFsBytes, "256K");
  const Pair kn =
      Race(files, rounds, kSlotKernel, files.kernelPackage, kKernelAt, kKernelBytes, "512");
  const long big = PeakKib(files, files.fsPackage, kFsBytes);
  const long small = PeakKib(files, files.smallPackage, 1 << 20);
  if (fs.writer < 0 || kn.writer < 0 || big < 0 || small < 0) {
    fprintf(stderr, "bench: a run failed\n");
    ok = false;
  }

  printf("%-34s %10s %10s %8s  %s\n", "case", "writer s", "dd+cmp s", "ratio", "goal");
  printf("%-34s %10.3f %10.3f %8.2f  <= 1.00 %s\n", "FileSystem 256 MiB, 256 KiB chunks", fs.writer,
         fs.ddCmp, fs.writer / fs.ddCmp, fs.writer <= fs.ddCmp ? "met" : "MISSED");
  printf("%-34s %10.3f %10.3f %8.2f  <= 1.00 %s\n", "Kernel 6 MiB, 512-byte chunks", kn.writer,
         kn.ddCmp, kn.writer / kn.ddCmp, kn.writer <= kn.ddCmp ? "met" : "MISSED");
  printf(
      "\npeak RSS: 256 MiB write %ld KiB, 1 MiB write %ld KiB, difference %ld KiB"
      " (goal <= 1024) %s\n",
      big, small, big - small, big - small <= 1024 ? "met" : "MISSED");
  printf("throughput: writer %.0f MiB/s (FileSystem), %.1f MiB/s (Kernel)\n", 256 / fs.writer,
         6 / kn.writer);

  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
  }
  return ok ? 0 : 1;
}
