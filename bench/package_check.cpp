// Cost of the package check (CheckPackageManifest) on a package whose file
// system payload is 256 MiB, against `sha256sum` of the same file, side by
// side in each round; and the check's peak memory on that package against
// one of 16 MiB, which must be the same: the check reads in blocks.
//
// The packages are made in $TMPDIR (default /tmp) and read warm from the
// page cache, as sha256sum reads them. Each measurement runs in a child
// process of its own, so that its peak resident set is its own.
//   bench_package_check [ROUNDS]   (default 5)
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/manifest.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

void PutLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A package of a 1 MiB kernel and an `fsBytes` file system of pseudo-random
// bytes, with its manifest and block table, as updpkg create writes them.
bool MakePackage(const std::string &path, int64_t fsBytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  Manifest m;
  m.count = 2;
  const int64_t sizes[2] = {kMiB, fsBytes};
  const char *tags[2] = {"kn", "fs"};
  m.flags = kManifestBlockDigests;
  m.blockCount = static_cast<int>(BlockDigestCount(sizes[0]) + BlockDigestCount(sizes[1]));
  m.blockDigests.reset(new unsigned char[static_cast<size_t>(m.blockCount) * kDigestBytes]);
  int blockIndex = 0;
  const int extra = m.EncodedBytes();
  unsigned char header[40] = {};
  PutLe32(header + 36, static_cast<uint32_t>(extra));
  std::vector<unsigned char> zeros(static_cast<size_t>(extra));
  fwrite(header, 1, sizeof header, f);
  fwrite(zeros.data(), 1, zeros.size(), f);

  std::vector<unsigned char> block(kMiB);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  int64_t at = 40 + extra;
  for (int i = 0; i < 2; ++i) {
    ManifestEntry &e = m.entries[i];
    std::memset(e.tag, 0, 4);
    std::memcpy(e.tag, tags[i], std::strlen(tags[i]));
    e.version = i + 1;
    e.size = static_cast<int32_t>(sizes[i]);
    e.offset = static_cast<int32_t>(at + 12);
    unsigned char head[12] = {};
    std::memcpy(head, e.tag, 4);
    PutLe32(head + 4, static_cast<uint32_t>(e.version));
    PutLe32(head + 8, static_cast<uint32_t>(e.size));
    fwrite(head, 1, sizeof head, f);
    const int firstBlock = blockIndex;
    for (int64_t left = sizes[i]; left > 0; left -= kMiB) {
      for (size_t k = 0; k < block.size(); k += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&block[k], &state, 8);
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, kMiB));
      crypto_hash_sha256(m.blockDigests.get() + kDigestBytes * blockIndex++, block.data(), n);
      fwrite(block.data(), 1, n, f);
    }
    // The entry vouches for its block digests.
    BlockListDigest(m.blockDigests.get() + kDigestBytes * firstBlock, blockIndex - firstBlock,
                    e.digest);
    at += 12 + sizes[i];
  }
  std::vector<unsigned char> encoded(static_cast<size_t>(extra));
  EncodeManifest(m, encoded.data());
  fseek(f, 40, SEEK_SET);
  fwrite(encoded.data(), 1, encoded.size(), f);
  return fclose(f) == 0;
}

struct Measure {
  double ms;
  long peakKiB;
  bool ok;
};

// Runs `child` in a process of its own: wall time and peak resident set.
template <typename F>
Measure InChild(F child) {
  fflush(stdout);  // the child's copy of the buffer is not printed again
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Measure Check(const std::string &path) {
  return InChild([&] {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    ManifestCheck *check = new ManifestCheck;
    const int rc = CheckPackageManifest(f, {nullptr, 0}, check);
    fclose(f);
    delete check;
    return rc == 1;
  });
}

Measure Sha256sum(const std::string &path) {
  return InChild([&] {
    if (freopen("/dev/null", "w", stdout) == nullptr) return false;
    execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char *>(nullptr));
    return false;
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const char *tmp = getenv("TMPDIR");
  const std::string dir = tmp != nullptr ? tmp : "/tmp";
  const std::string big = dir + "/bench_package_check." + std::to_string(getpid()) + ".256";
  const std::string small = dir + "/bench_package_check." + std::to_string(getpid()) + ".16";
  if (!MakePackage(big, 256 * kMiB) || !MakePackage(small, 16 * kMiB)) {
    fprintf(stderr, "cannot make the packages in %s\n", dir.c_str());
    return 1;
  }
  // Warm: both read from the page cache from here on.
  Sha256sum(big);
  Sha256sum(small);

  std::vector<double> check, sum, ratio;
  long checkPeak = 0, checkSmallPeak = 0, sumPeak = 0;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    const Measure c = Check(big), s = Sha256sum(big), cs = Check(small);
    ok = ok && c.ok && s.ok && cs.ok;
    check.push_back(c.ms);
    sum.push_back(s.ms);
    ratio.push_back(c.ms / s.ms);
    checkPeak = std::max(checkPeak, c.peakKiB);
    checkSmallPeak = std::max(checkSmallPeak, cs.peakKiB);
    sumPeak = std::max(sumPeak, s.peakKiB);
    printf("round %d: check %.0f ms, sha256sum %.0f ms, ratio %.2f\n", r + 1, c.ms, s.ms,
           c.ms / s.ms);
  }
  FILE *f = fopen(big.c_str(), "rb");
  fseek(f, 0, SEEK_END);
  const long bytes = ftell(f);
  fclose(f);
  unlink(big.c_str());
  unlink(small.c_str());
  if (!ok) {
    fprintf(stderr, "a check or sha256sum failed\n");
    return 1;
  }
  printf("package of %ld bytes (256 MiB file system), %d rounds, medians:\n", bytes, rounds);
  printf("  check      %.0f ms (%.0f MiB/s)\n", Median(check), 257.0 * 1000 / Median(check));
  printf("  sha256sum  %.0f ms (%.0f MiB/s)\n", Median(sum), 257.0 * 1000 / Median(sum));
  printf("  check / sha256sum: %.2f (goal: at most 1.30)\n", Median(ratio));
  printf("peak resident set: check %ld KiB on 256 MiB, %ld KiB on 16 MiB; sha256sum %ld KiB\n",
         checkPeak, checkSmallPeak, sumPeak);
  return 0;
}
