// Whole updater-sim runs against dd + cmp, on the same bytes.
//
// Each case puts a package of one module on the card of a fresh simulated
// 1 GiB device that holds an older version of it, and times, in pairs:
//   A  one whole run of updater-sim: its start, the run's steps, the write
//      and read-back of the module through the simulated platform, the
//      restart;
//   B  on another fresh device, for a package with a manifest first two
//      sha256sum of the package (its check and the write's check of what it
//      reads), then dd of the same payload bytes, out of the same package
//      file, to the module's place in the image in the module's chunk size,
//      then cmp of that range against the package.
// Cases and goals (median of the pairs' ratios A / B):
//   FileSystem 256 MiB into partition 2, with a manifest     <= 1.0
//   FileSystem 256 MiB, without a manifest                   <= 1.3
//   Kernel 6 MiB in 512-byte chunks, without a manifest      <= 1.0
// Pairs run A, B, A, B ...; each pair's ratio is printed, and their median.
// Then the peak resident size of a whole run that writes a 256 MiB
// FileSystem against one that writes 8 MiB (more than the writer's two
// windows, so both runs hold all the buffers a large one does). Goal:
// within 1 MiB.
//
// bench_module_write [--pairs N] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/le.h"
#include "base/package_format.h"
#include "partition/layout.h"
#include "storage/modules.h"

extern char **environ;

namespace {

constexpr uint32_t kSectors = 2097152;  // 1 GiB, devsim create --size 1G
constexpr uint64_t kFsBytes = 256ull << 20;
constexpr uint64_t kSmallFsBytes = 8ull << 20;
constexpr uint64_t kKernelBytes = 6ull << 20;

struct Case {
  const char *title;
  int slot;
  uint64_t size;
  bool manifest;
  double goal;          // the median ratio at most
  std::string card;     // a folder with the package alone
  std::string package;  // its file name
  uint64_t payloadAt;   // the payload's byte offset in the package
  uint64_t at;          // the module's byte position in the image
};

struct Run {
  bool ok = false;
  int status = -1;
  double seconds = 0;
  long peakKib = 0;
};

// Starts argv[0] (looked up in PATH) with DEVSIM_ROOT set when root is given
// and its standard output thrown away; waits for it.
Run Spawn(const std::vector<std::string> &args, const std::string &root = "") {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DEVSIM_ROOT=", 12) != 0) envText.push_back(*e);
  }
  if (!root.empty()) envText.push_back("DEVSIM_ROOT=" + root);
  std::vector<char *> envp;
  for (std::string &e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  pid_t pid;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakKib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.ok = true;
  return run;
}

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

// The offset of the first record's payload: the package holds one module.
bool PayloadAt(const std::string &package, uint64_t *at) {
  FILE *f = fopen(package.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char header[kPackageHeaderBytes];
  const bool ok = fread(header, 1, sizeof header, f) == sizeof header;
  fclose(f);
  if (!ok) return false;
  const int32_t extra = static_cast<int32_t>(GetLe32(header + kPackageHeaderDataBytes));
  *at = uint64_t{kPackageHeaderBytes} + static_cast<uint64_t>(extra) + kRecordHeadBytes;
  return extra >= 0;
}

// A card folder holding PACKAGE, made by updpkg from a payload of `size`.
bool MakeCase(const std::string &dir, Case *c, uint32_t seed) {
  const ModuleInfo &m = kModules[c->slot];
  c->card = dir + "/card-" + m.tag;
  c->package = std::string(m.tag) + ".pkg";
  const std::string payload = dir + "/" + m.tag + ".bin";
  std::filesystem::create_directories(c->card);
  if (!WritePattern(payload, c->size, seed)) return false;
  const std::string record = std::string(m.tag) + "=" + payload + ":2";
  std::vector<std::string> create = {UPDPKG, "create"};
  if (!c->manifest) create.push_back("--no-manifest");
  create.push_back(c->card + "/" + c->package);
  create.push_back(record);
  const Run made = Spawn(create);
  std::filesystem::remove(payload);
  if (!made.ok || made.status != 0) return false;
  c->at = m.distance == 0 ? uint64_t{PartitionLayout(kSectors).part[1].first} * kSectorSize
                          : RegionStart(kSectors, m.distance);
  return PayloadAt(c->card + "/" + c->package, &c->payloadAt);
}

// A fresh device that holds version 1 of the case's module, the package on its card.
bool FreshDevice(const std::string &device, const Case &c) {
  std::error_code ec;
  std::filesystem::remove_all(device, ec);
  const std::string version = std::string(kModules[c.slot].tag) + "=1";
  const Run made =
      Spawn({DEVSIM, "create", device, "--size", "1G", "--version", version, "--card", c.card});
  return made.ok && made.status == 0;
}

std::string Image(const std::string &device) { return device + kDiskDevice; }
std::string CardPackage(const std::string &device, const Case &c) {
  return device + kCardFolder + "/" + c.package;
}

// The module's place in the image holds the payload.
bool Holds(const std::string &device, const Case &c) {
  const Run r = Spawn({"cmp", "-s", "-n", std::to_string(c.size), CardPackage(device, c),
                       Image(device), std::to_string(c.payloadAt), std::to_string(c.at)});
  return r.ok && r.status == 0;
}

// A: the run ends with the restart, status 1.
double TimeRun(const std::string &device, const Case &c) {
  const Run r = Spawn({UPDATER_SIM, "0", std::string(kCardFolder) + "/" + c.package}, device);
  if (!r.ok || r.status != 1 || !Holds(device, c)) {
    fprintf(stderr, "bench: updater-sim ended with status %d or did not write %s\n", r.status,
            kModules[c.slot].name);
    return -1;
  }
  return r.seconds;
}

// B: with a manifest two sha256sum, then dd, then cmp.
double TimeDdCmp(const std::string &device, const Case &c) {
  const std::string package = CardPackage(device, c);
  double hashing = 0;
  for (int i = 0; c.manifest && i < 2; ++i) {
    const Run sum = Spawn({"sha256sum", package});
    if (!sum.ok || sum.status != 0) return -1;
    hashing += sum.seconds;
  }
  const std::string bs = std::to_string(kModules[c.slot].chunkSize);
  const Run dd = Spawn({"dd", "if=" + package, "of=" + Image(device), "bs=" + bs,
                        "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(c.payloadAt),
                        "count=" + std::to_string(c.size), "oflag=seek_bytes",
                        "seek=" + std::to_string(c.at), "conv=notrunc", "status=none"});
  const Run cmp = Spawn({"cmp", "-n", std::to_string(c.size), package, Image(device),
                         std::to_string(c.payloadAt), std::to_string(c.at)});
  if (!dd.ok || dd.status != 0 || !cmp.ok || cmp.status != 0) {
    fprintf(stderr, "bench: dd %d, cmp %d\n", dd.status, cmp.status);
    return -1;
  }
  return hashing + dd.seconds + cmp.seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints the pairs of one case; returns the median ratio, or -1.
double Race(const std::string &dir, const Case &c, int pairs) {
  const std::string device = dir + "/device";
  printf("%s, %d pairs (updater-sim run s, %sdd + cmp s, ratio):\n", c.title, pairs,
         c.manifest ? "2 sha256sum + " : "");
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    if (!FreshDevice(device, c)) return -1;
    const double a = TimeRun(device, c);
    if (a < 0 || !FreshDevice(device, c)) return -1;
    const double b = TimeDdCmp(device, c);
    if (b < 0) return -1;
    ratios.push_back(a / b);
    printf("  %2d  %8.3f  %8.3f  %6.2f\n", i + 1, a, b, a / b);
  }
  const double median = Median(ratios);
  printf("  median ratio %.2f (goal <= %.2f: %s), range %.2f .. %.2f\n\n", median, c.goal,
         median <= c.goal ? "met" : "MISSED", *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
  return median;
}

// Peak resident size, in KiB, of a whole run that writes the case's module.
long PeakKib(const std::string &dir, const Case &c) {
  const std::string device = dir + "/device";
  if (!FreshDevice(device, c)) return -1;
  const Run r = Spawn({UPDATER_SIM, "0", std::string(kCardFolder) + "/" + c.package}, device);
  return r.ok && r.status == 1 && Holds(device, c) ? r.peakKib : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int pairs = 7;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
      pairs = std::max(1, atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      fprintf(stderr, "usage: bench_module_write [--pairs N] [--keep]\n");
      return 2;
    }
  }
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/benchwrite-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    perror("bench: mkdtemp");
    return 1;
  }
  printf("work folder %s\n\n", dir.c_str());

  Case fs{
      "FileSystem 256 MiB, with a manifest", kSlotFileSystem, kFsBytes, true, 1.0, "", "", 0, 0};
  Case bare{"FileSystem 256 MiB, without a manifest",
            kSlotFileSystem,
            kFsBytes,
            false,
            1.3,
            "",
            "",
            0,
            0};
  Case kernel{"Kernel 6 MiB in 512-byte chunks, without a manifest",
              kSlotKernel,
              kKernelBytes,
              false,
              1.0,
              "",
              "",
              0,
              0};
  Case small{"FileSystem 8 MiB", kSlotFileSystem, kSmallFsBytes, true, 0, "", "", 0, 0};
  bool ok = MakeCase(dir + "/fs", &fs, 1) && MakeCase(dir + "/bare", &bare, 1) &&
            MakeCase(dir + "/kernel", &kernel, 2) && MakeCase(dir + "/small", &small, 3);
  if (!ok) fprintf(stderr, "bench: cannot make the packages\n");
  ok = ok && Race(dir, fs, pairs) >= 0 && Race(dir, bare, pairs) >= 0 &&
       Race(dir, kernel, pairs) >= 0;
  const long big = ok ? PeakKib(dir, fs) : -1;
  const long little = ok ? PeakKib(dir, small) : -1;
  if (big < 0 || little < 0) {
    fprintf(stderr, "bench: a run failed\n");
    ok = false;
  } else {
    printf(
        "peak RSS of a whole run: 256 MiB FileSystem %ld KiB, 8 MiB FileSystem %ld KiB,"
        " difference %ld KiB (goal <= 1024: %s)\n",
        big, little, big - little, big - little <= 1024 ? "met" : "MISSED");
  }
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return ok ? 0 : 1;
}
