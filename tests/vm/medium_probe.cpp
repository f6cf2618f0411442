// Runs in the guest in the updater's place: does a read of /dev/mmcblk0 come
// from the medium after the writer's flush and POSIX_FADV_DONTNEED, as the
// writer's check from the medium (storage/module_writer.cpp) relies on?
//
// The card has partition 1 at 512 MiB, whose node has a page cache of its own:
// writing through it changes the medium beneath the disk node's cache. For a
// range that begins and ends inside pages (as the Boot region does), it
// writes A through the disk and flushes it, writes B over it through the
// partition and flushes that, and then reads the disk: without advice, after
// advice over the exact range, and after advice widened to 64 KiB as the
// writer does it. Another descriptor holds the disk open throughout, as a
// mounted partition or a daemon does. Lines starting with "@@PROBE " tell.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int64_t kPartitionStart = int64_t{512} << 20;
constexpr int64_t kPageRoom = int64_t{1} << 16;  // the writer's widening
constexpr size_t kLength = 3000 + (1 << 20);

// How many bytes of the range read `want`.
size_t Count(int fd, int64_t at, char want) {
  std::vector<char> bytes(kLength);
  if (pread(fd, bytes.data(), kLength, at) != static_cast<long>(kLength)) return 0;
  size_t n = 0;
  for (char c : bytes) n += c == want;
  return n;
}

}  // namespace

int main() {
  const int holder = open("/dev/mmcblk0", O_RDONLY);
  const int disk = open("/dev/mmcblk0", O_RDWR);
  const int part = open("/dev/mmcblk0p1", O_RDWR);
  if (holder < 0 || disk < 0 || part < 0) {
    printf("@@PROBE cannot open the disk or partition 1\n");
    return 1;
  }
  const std::vector<char> a(kLength, 'A'), b(kLength, 'B');
  const char *const rounds[] = {"exact", "widened"};
  for (int round = 0; round < 2; ++round) {
    const int64_t at = (int64_t{600} << 20) + round * (int64_t{8} << 20) + 1024;
    const bool ok =
        pwrite(disk, a.data(), kLength, at) == static_cast<long>(kLength) && fdatasync(disk) == 0 &&
        pwrite(part, b.data(), kLength, at - kPartitionStart) == static_cast<long>(kLength) &&
        fdatasync(part) == 0;
    if (!ok) {
      printf("@@PROBE %s: a write or flush failed\n", rounds[round]);
      return 1;
    }
    printf("@@PROBE %s: cached %zu of %zu\n", rounds[round], Count(disk, at, 'A'), kLength);
    int advice;
    if (round == 0) {
      advice = posix_fadvise(disk, at, kLength, POSIX_FADV_DONTNEED);
    } else {
      const int64_t first = at & ~(kPageRoom - 1);
      const int64_t end = (at + static_cast<int64_t>(kLength) + kPageRoom - 1) & ~(kPageRoom - 1);
      advice = posix_fadvise(disk, first, end - first, POSIX_FADV_DONTNEED);
    }
    printf("@@PROBE %s: advice %d, medium %zu of %zu\n", rounds[round], advice,
           Count(disk, at, 'B'), kLength);
  }
  close(part);
  close(disk);
  close(holder);
  return 0;
}
