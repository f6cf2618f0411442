// The verified module writer of BuiltinInfoGetter.
#include <sodium.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "display/display.h"
#include "platform/os.h"
#include "storage/builtin_info.h"
#include "storage/scoped_fd.h"

namespace {

// Only the file system is copied in chunks this large, and only it shows
// its progress on the panel.
constexpr int kProgressChunkSize = 0x40000;
// The medium is read back in blocks of this size.
constexpr size_t kMediumBlock = 1 << 20;
// Larger than any page size of the kernels the device runs.
constexpr int64_t kPageRoom = 1 << 16;

int DataNotSame() {
  printf("%s\n", "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
  epd_display(
      "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
  return kErrDataNotSame;
}

// The payload was read once already; a card pulled out since cannot give it
// again, and the medium is then unchecked.
int PackageNotReadAgain(int64_t at) {
  printf("\n\n!!!!!!!!!  ERROR : package cannot be read again at byte %" PRId64 " !!!!!\n\n", at);
  epd_display("!  ERROR: package too short!  !\n");
  return kErrShortPackage;
}

// One chunk: package -> device at byte `at`, back from the device, compared.
// A chunk the package cannot deliver whole is not written at all: stale
// buffer bytes would otherwise be written and then verified against
// themselves. A write the device refuses or cuts short is a chunk that is not
// there, whatever the bytes at its place happen to hold.
int CopyChunk(int device, int64_t at, FILE *package, char *chunkData, char *readBack, int n,
              int index) {
  size_t got = fread(chunkData, 1, static_cast<size_t>(n), package);
  if (got != static_cast<size_t>(n)) {
    printf("\n\n!!!!!!!!!  ERROR : package ends early: chunk %d has %zu of %d bytes !!!!!\n\n",
           index, got, n);
    epd_display("!  ERROR: package too short!  !\n");
    return kErrShortPackage;
  }
  if (os::pwrite(device, chunkData, static_cast<size_t>(n), at) != n) return DataNotSame();
  // A short read-back leaves stale bytes in readBack: count it as differing.
  long back = os::pread(device, readBack, static_cast<size_t>(n), at);
  if (back != n || std::memcmp(readBack, chunkData, static_cast<size_t>(n)) != 0) {
    return DataNotSame();
  }
  return 1;
}

// The chunk read-backs above are served by the page cache. Once the module
// is whole, this makes it reach the medium, drops its cached pages and reads
// the region again from the medium, comparing it with the package's payload
// read anew and, given the manifest's digest, hashing it: only then may its
// version be recorded. The package's later reads prove nothing by
// themselves (a card may give other bytes than those the check hashed), the
// digest does. Ends like a chunk that differs when the flush fails, the
// cache cannot be dropped, or the medium holds other bytes.
int VerifyOnMedium(int device, int64_t start, FILE *package, off_t payloadAt, int length,
                   const unsigned char *digest) {
  if (os::fdatasync(device) != 0) return DataNotSame();
  // The kernel keeps partly covered pages: widen the range to whole pages of
  // any size the kernel may use.
  const int64_t first = start & ~(kPageRoom - 1);
  const int64_t end = (start + length + kPageRoom - 1) & ~(kPageRoom - 1);
  if (os::posix_fadvise(device, first, end - first, POSIX_FADV_DONTNEED) != 0) {
    return DataNotSame();
  }

  const size_t block =
      static_cast<size_t>(length) < kMediumBlock ? static_cast<size_t>(length) : kMediumBlock;
  std::unique_ptr<char[]> fromMedium(new (std::nothrow) char[block]);
  std::unique_ptr<char[]> fromPackage(new (std::nothrow) char[block]);
  if (!fromMedium || !fromPackage) {
    printf("no memory for two blocks of %zu bytes\n", block);
    return kErrNoMemory;
  }
  if (payloadAt < 0 || fseeko(package, payloadAt, SEEK_SET) != 0) return PackageNotReadAgain(0);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (int64_t done = 0; done < length;) {
    const size_t n =
        static_cast<size_t>(length - done) < block ? static_cast<size_t>(length - done) : block;
    if (fread(fromPackage.get(), 1, n, package) != n) return PackageNotReadAgain(done);
    if (os::pread(device, fromMedium.get(), n, start + done) != static_cast<long>(n) ||
        std::memcmp(fromMedium.get(), fromPackage.get(), n) != 0) {
      return DataNotSame();
    }
    if (digest != nullptr) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(fromMedium.get()),
                                n);
    }
    done += static_cast<int64_t>(n);
  }
  if (digest == nullptr) return 1;
  unsigned char onMedium[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, onMedium);
  return sodium_memcmp(onMedium, digest, sizeof onMedium) == 0 ? 1 : DataNotSame();
}

// Each new whole percentage overwrites the previous one in place. The last
// one shown is remembered for the whole process, from its first use on.
void ShowProgress(int index, int count) {
  int percent = index * 100 / count;
  static int lastPercent = percent;
  if (percent == lastPercent) return;
  lastPercent = percent;
  int x = epd_get_xpoint();
  int y = epd_get_ypoint();
  epd_display("%d%%", percent);
  epd_set_xypoint(x, y);
}

}  // namespace

bool BuiltinInfoGetter::_CountIsTheDevice(int device) const {
  return os::lseek(device, 0, SEEK_END) ==
         static_cast<int64_t>(uint64_t{sectorCount} * kSectorSize);
}

int64_t BuiltinInfoGetter::RegionLimit(const ModuleInfo &module) const {
  if (module.regionLength != 0) return module.regionLength;
  // The file system fills its partition, whose size only the device knows.
  ScopedFd partition(os::open(module.target, O_RDONLY));
  if (partition.get() < 0) return kErrOpen;
  int64_t size = os::lseek(partition.get(), 0, SEEK_END);
  return size < 0 ? 0 : size;
}

int BuiltinInfoGetter::UpdateModule(const ModuleInfo &module, FILE *package, int length,
                                    const unsigned char *digest) {
  int64_t limit = RegionLimit(module);
  if (limit < 0) return kErrOpen;
  if (length < 0 || length > limit) {
    printf("\n\n!!!!!!!!!  ERROR : %s of %d bytes does not fit its %" PRId64 " bytes !!!!!\n\n",
           module.name, length, limit);
    epd_display("!  ERROR: %s too large!  !\n", module.name);
    return kErrModuleTooLarge;
  }
  return _UpdateModule(module.target, module.distance, package, length, module.chunkSize, digest);
}

int BuiltinInfoGetter::_UpdateModule(const char *devicePath, uint32_t distanceFromEnd,
                                     FILE *package, int length, int chunkSize,
                                     const unsigned char *digest) {
  ScopedFd device(os::open(devicePath, O_RDWR));
  if (device.get() < 0) return kErrOpen;
  printf("open  %s\n", devicePath);
  const uint64_t start = distanceFromEnd != 0 ? RegionStart(sectorCount, distanceFromEnd) : 0;
  if (distanceFromEnd != 0) {
    int64_t at = os::lseek(device.get(), static_cast<int64_t>(start), SEEK_SET);
    printf("lseek ret = %u \n", static_cast<uint32_t>(at));
    // Writing anywhere else would hit another region, or byte 0.
    if (at < 0 || static_cast<uint64_t>(at) != start) {
      printf("cannot reach byte %" PRIu64 " of %s\n", start, devicePath);
      return kErrSeek;
    }
    if (!_CountIsTheDevice(device.get())) {
      printf("%s is not %u sectors long: its tail cannot be found\n", devicePath, sectorCount);
      return kErrSeek;
    }
  }
  printf("offset = %d\n", static_cast<int>(distanceFromEnd));

  if (length < 0 || chunkSize <= 0) {
    printf("bad length %d or chunk size %d\n", length, chunkSize);
    return kErrModuleTooLarge;
  }
  std::unique_ptr<char[]> chunkData(new (std::nothrow) char[chunkSize]());
  std::unique_ptr<char[]> readBack(new (std::nothrow) char[chunkSize]());
  if (!chunkData || !readBack) {
    printf("no memory for two chunks of %d bytes\n", chunkSize);
    return kErrNoMemory;
  }

  const bool progress = chunkSize == kProgressChunkSize;
  // The medium is compared with the payload read anew from here.
  const off_t payloadAt = ftello(package);
  const int count = length / chunkSize;
  int64_t at = static_cast<int64_t>(start);
  for (int i = 0; i < count; ++i) {
    int rc = CopyChunk(device.get(), at, package, chunkData.get(), readBack.get(), chunkSize, i);
    if (rc != 1) return rc;
    at += chunkSize;
    if (progress) ShowProgress(i, count);
  }
  const int rest = length % chunkSize;
  if (rest != 0) {
    int rc = CopyChunk(device.get(), at, package, chunkData.get(), readBack.get(), rest, count);
    if (rc != 1) return rc;
  }
  if (length > 0) {
    int rc = VerifyOnMedium(device.get(), static_cast<int64_t>(start), package, payloadAt, length,
                            digest);
    if (rc != 1) return rc;
  }
  if (progress) epd_display("100%%!\n");
  return 1;
}
