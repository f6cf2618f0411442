// Cost of scanning a package: UpdatePackageInfoGetter::Init over eight
// records whose payloads total 1 GiB, against the same records with 1 MiB in
// all. The reader passes every payload but the OEM info with one seek, so
// neither the time nor the memory of a scan should grow with the payloads.
//
// Both packages are sparse files in $TMPDIR (default /tmp). Each case runs in
// a child process of its own, so that its peak resident set is its own.
//   bench_package_scan [ITERATIONS]   (scans per case and round; default 2000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/package_format.h"
#include "package/update_package.h"
#include "storage/modules.h"

namespace {

constexpr int64_t kOEMInfoBytes = 1024;  // loaded by the reader: the same in both cases
constexpr int kRounds = 5;

struct Case {
  const char *name;
  int64_t payloadBytes;  // all eight payloads together
  std::string path;
  int64_t sizes[kModuleCount];
  int64_t fileBytes;
};

// A 40-byte header and eight records in slot order; the payloads are holes,
// except for the OEM info, which carries a project name.
bool MakePackage(Case *c) {
  const int64_t rest = c->payloadBytes - kOEMInfoBytes;
  for (int slot = 0; slot < kModuleCount; ++slot) c->sizes[slot] = rest / (kModuleCount - 1);
  c->sizes[kSlotOEMInfo] = kOEMInfoBytes;
  c->sizes[kSlotFileSystem] += rest % (kModuleCount - 1);

  const int fd = open(c->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  unsigned char header[kPackageHeaderBytes] = {};
  bool ok = pwrite(fd, header, sizeof(header), 0) == sizeof(header);
  int64_t at = sizeof(header);
  for (int slot = 0; slot < kModuleCount && ok; ++slot) {
    unsigned char head[kRecordHeadBytes] = {};
    memcpy(head, kModules[slot].tag, strlen(kModules[slot].tag));
    PutLe32(head + kRecordVersionAt, static_cast<uint32_t>(slot + 1));
    PutLe32(head + kRecordSizeAt, static_cast<uint32_t>(c->sizes[slot]));
    ok = pwrite(fd, head, sizeof(head), at) == sizeof(head);
    if (ok && slot == kSlotOEMInfo) {
      static const char project[] = "\1\0\0\0BENCH_PROJECT";
      ok = pwrite(fd, project, sizeof(project), at + kRecordHeadBytes) == sizeof(project);
    }
    at += kRecordHeadBytes + c->sizes[slot];
  }
  c->fileBytes = at;
  ok = ok && ftruncate(fd, at) == 0;
  return close(fd) == 0 && ok;
}

struct Figures {
  double medianMicros;
  double minMicros;
  long peakRssKiB;
};

// Runs in the child: `iterations` whole scans (open, Init, release, close).
// Writes the times to `out`; exits 1 when a scan finds other records.
[[noreturn]] void ScanInChild(const Case &c, int iterations, int out) {
  const int null = open("/dev/null", O_WRONLY);  // the reader logs every record
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(1);
  std::vector<double> micros;
  micros.reserve(iterations);
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    FILE *package = fopen(c.path.c_str(), "rb");
    if (package == nullptr) _exit(1);
    UpdatePackageInfoGetter *reader = new UpdatePackageInfoGetter;
    reader->Init(package);
    const bool right = reader->GetFileSystemSize() == c.sizes[kSlotFileSystem] &&
                       reader->GetBootSize() == c.sizes[kSlotBoot] &&
                       reader->GetOEMInfoData() != nullptr;
    delete reader;
    fclose(package);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!right) _exit(1);
  }
  std::sort(micros.begin(), micros.end());
  const double figures[2] = {micros[micros.size() / 2], micros.front()};
  _exit(write(out, figures, sizeof(figures)) == sizeof(figures) ? 0 : 1);
}

// iterations 0: a child that only starts and ends, for the baseline.
bool RunChild(const Case *c, int iterations, Figures *f) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(pipeFds[0]);
    if (c == nullptr) _exit(0);
    ScanInChild(*c, iterations, pipeFds[1]);
  }
  close(pipeFds[1]);
  double times[2] = {0, 0};
  const bool got = c == nullptr || read(pipeFds[0], times, sizeof(times)) == sizeof(times);
  close(pipeFds[0]);
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *f = {times[0], times[1], usage.ru_maxrss};
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Bytes(int64_t n) {
  char text[32];
  if (n >= (1 << 30)) {
    snprintf(text, sizeof(text), "%.1f GiB", n / double(1 << 30));
  } else {
    snprintf(text, sizeof(text), "%.1f MiB", n / double(1 << 20));
  }
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  const int iterations = argc > 1 ? atoi(argv[1]) : 2000;
  if (iterations < 1) {
    fprintf(stderr, "usage: bench_package_scan [ITERATIONS]\n");
    return 2;
  }
  const char *tmp = getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string stem = dir + "/bench_package_scan." + std::to_string(getpid());
  Case cases[2] = {{"small", int64_t(1) << 20, stem + ".small", {}, 0},
                   {"large", int64_t(1) << 30, stem + ".large", {}, 0}};

  Figures figures[2];
  Figures baseline;
  bool ok = RunChild(nullptr, 0, &baseline);
  for (int i = 0; i < 2 && ok; ++i) {
    ok = MakePackage(&cases[i]);
    if (!ok) fprintf(stderr, "bench_package_scan: cannot make %s\n", cases[i].path.c_str());
  }
  // The cases take turns, so that a busy machine slows both alike.
  std::vector<double> medians[2];
  for (int round = 0; round < kRounds && ok; ++round) {
    for (int i = 0; i < 2 && ok; ++i) {
      Figures f;
      ok = RunChild(&cases[i], iterations, &f);
      if (!ok) fprintf(stderr, "bench_package_scan: the %s scan failed\n", cases[i].name);
      medians[i].push_back(f.medianMicros);
      figures[i].minMicros = round == 0 ? f.minMicros : std::min(figures[i].minMicros, f.minMicros);
      figures[i].peakRssKiB =
          round == 0 ? f.peakRssKiB : std::max(figures[i].peakRssKiB, f.peakRssKiB);
    }
  }
  for (int i = 0; i < 2 && ok; ++i) {
    std::sort(medians[i].begin(), medians[i].end());
    figures[i].medianMicros = medians[i][medians[i].size() / 2];
  }
  for (const Case &c : cases) unlink(c.path.c_str());
  if (!ok) return 1;

  printf(
      "Init over 8 records (OEM info of 1 KiB loaded, 7 payloads passed by seek),\n"
      "%d rounds of %d scans per case, the cases taking turns\n",
      kRounds, iterations);
  printf("%-7s %10s %14s %14s %12s %14s\n", "case", "payloads", "file bytes", "median us/scan",
         "min us/scan", "peak RSS KiB");
  for (int i = 0; i < 2; ++i) {
    printf("%-7s %10s %14" PRId64 " %14.2f %12.2f %14ld\n", cases[i].name,
           Bytes(cases[i].payloadBytes).c_str(), cases[i].fileBytes, figures[i].medianMicros,
           figures[i].minMicros, figures[i].peakRssKiB);
  }
  printf("peak RSS of a child that does not scan: %ld KiB\n", baseline.peakRssKiB);
  printf("ratio large/small (payloads x%d): time %.2fx, peak RSS %.2fx\n", 1 << 10,
         figures[1].medianMicros / figures[0].medianMicros,
         double(figures[1].peakRssKiB) / double(figures[0].peakRssKiB));
  return 0;
}
