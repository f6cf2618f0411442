// The verified module writer of BuiltinInfoGetter.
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

int DataNotSame() {
  printf("%s\n", "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
  epd_display(
      "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
  return kErrDataNotSame;
}

// One chunk: package -> device, back from the device, compared. A chunk the
// package cannot deliver whole is not written at all: stale buffer bytes
// would otherwise be written and then verified against themselves.
int CopyChunk(int device, FILE *package, char *chunkData, char *readBack, int n, int index) {
  size_t got = fread(chunkData, 1, static_cast<size_t>(n), package);
  if (got != static_cast<size_t>(n)) {
    printf("\n\n!!!!!!!!!  ERROR : package ends early: chunk %d has %zu of %d bytes !!!!!\n\n",
           index, got, n);
    epd_display("!  ERROR: package too short!  !\n");
    return kErrShortPackage;
  }
  os::write(device, chunkData, static_cast<size_t>(n));
  os::lseek(device, -static_cast<int64_t>(n), SEEK_CUR);
  // A short read-back leaves stale bytes in readBack: count it as differing.
  long back = os::read(device, readBack, static_cast<size_t>(n));
  if (back != n || std::memcmp(readBack, chunkData, static_cast<size_t>(n)) != 0) {
    return DataNotSame();
  }
  return 1;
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

int64_t BuiltinInfoGetter::_RegionLimit(const ModuleInfo &module) {
  if (module.regionLength != 0) return module.regionLength;
  // The file system fills its partition, whose size only the device knows.
  ScopedFd partition(os::open(module.target, O_RDONLY));
  if (partition.get() < 0) return kErrOpen;
  int64_t size = os::lseek(partition.get(), 0, SEEK_END);
  return size < 0 ? 0 : size;
}

int BuiltinInfoGetter::UpdateModule(const ModuleInfo &module, FILE *package, int length) {
  int64_t limit = _RegionLimit(module);
  if (limit < 0) return kErrOpen;
  if (length < 0 || length > limit) {
    printf("\n\n!!!!!!!!!  ERROR : %s of %d bytes does not fit its %" PRId64 " bytes !!!!!\n\n",
           module.name, length, limit);
    epd_display("!  ERROR: %s too large!  !\n", module.name);
    return kErrModuleTooLarge;
  }
  return _UpdateModule(module.target, module.distance, package, length, module.chunkSize);
}

int BuiltinInfoGetter::_UpdateModule(const char *devicePath, uint32_t distanceFromEnd,
                                     FILE *package, int length, int chunkSize) {
  ScopedFd device(os::open(devicePath, O_RDWR));
  if (device.get() < 0) return kErrOpen;
  printf("open  %s\n", devicePath);
  if (distanceFromEnd != 0) {
    const uint64_t start = RegionStart(sectorCount, distanceFromEnd);
    int64_t at = os::lseek(device.get(), static_cast<int64_t>(start), SEEK_SET);
    printf("lseek ret = %u \n", static_cast<uint32_t>(at));
    // Writing from where the device stands instead would overwrite byte 0.
    if (at < 0 || static_cast<uint64_t>(at) != start) {
      printf("cannot reach byte %" PRIu64 " of %s\n", start, devicePath);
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
  const int count = length / chunkSize;
  for (int i = 0; i < count; ++i) {
    int rc = CopyChunk(device.get(), package, chunkData.get(), readBack.get(), chunkSize, i);
    if (rc != 1) return rc;
    if (progress) ShowProgress(i, count);
  }
  const int rest = length % chunkSize;
  if (rest != 0) {
    int rc = CopyChunk(device.get(), package, chunkData.get(), readBack.get(), rest, count);
    if (rc != 1) return rc;
  }
  if (progress) epd_display("100%%!\n");
  return 1;
}
