// The verified module writer of BuiltinInfoGetter.
#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "display/display.h"
#include "platform/os.h"
#include "storage/block_frames.h"
#include "storage/builtin_info.h"
#include "storage/page_cache.h"
#include "storage/scoped_fd.h"

namespace {

// Only the file system is copied in chunks this large, and only it shows
// its progress on the panel.
constexpr int kProgressChunkSize = 0x40000;
// Pages of this size at least: the buffers' pages are faulted in from the
// first whole one.
constexpr uintptr_t kPageBytes = 4096;
// The largest region of the tail (RecFileSystem's): a tail module is held
// whole, so that nothing of it is written before all of it is checked.
constexpr int64_t kWholeModuleBytes = 10 << 20;
// The file system is too large for that: it is written, flushed and read back
// from the medium in windows of this size, held in memory meanwhile. A
// multiple of the chunk size, of the manifest's block size and of kPageRoom.
// Smaller windows stay in the processor's caches (on the simulated device
// 1 MiB ran 1.2 times faster than 2 MiB, and 2 MiB 1.3 times faster than
// 4 MiB); each one costs the medium a flush.
constexpr int64_t kWindowBytes = 2 << 20;
// The medium is read back in blocks of this size.
constexpr size_t kMediumBlock = 1 << 20;

int DataNotSame() {
  printf("%s\n", "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
  epd_display(
      "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
  return kErrDataNotSame;
}

// The package gave other bytes for writing than those its manifest vouches
// for: a card that reads differently once, or one built to deceive.
int PackageDamaged(const char *name, const char *part, const unsigned char *got,
                   const unsigned char *want) {
  char gotText[17];
  char wantText[17];
  sodium_bin2hex(gotText, sizeof gotText, got, 8);
  sodium_bin2hex(wantText, sizeof wantText, want, 8);
  printf("package damaged: %s: %s read for writing has SHA-256 %s..., the manifest %s...\n", name,
         part, gotText, wantText);
  epd_display("!  ERROR: package damaged!  !\n");
  return kErrPackageDamaged;
}

// The module the general copy writes, which knows only where it writes; null
// for another place.
const ModuleInfo *ModuleAt(const char *devicePath, uint32_t distanceFromEnd) {
  for (const ModuleInfo &m : kModules) {
    if (m.distance == distanceFromEnd && std::strcmp(m.target, devicePath) == 0) return &m;
  }
  return nullptr;
}

// A fresh buffer's pages faulted in at once, not one by one at its first
// writes: a 6 MiB window took 1,536 faults, 0.7 ms of a 20 ms run on the
// simulated device's host. A hint: a kernel before Linux 5.14 refuses it,
// and the writes fault the pages in as before.
void Prefault(char *bytes, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
  const uintptr_t first = (at + kPageBytes - 1) / kPageBytes * kPageBytes;
  const uintptr_t end = (at + n) / kPageBytes * kPageBytes;
  if (end > first) {
    os::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
  }
#else
  (void)bytes;
  (void)n;
#endif
}

// A frame of the package that is not its block's: the block's bytes cannot
// be had, and nothing of them is written.
int FrameDamaged(const char *name, int64_t block, const char *fault) {
  printf("package damaged: %s: block %" PRId64 ": %s\n", name, block, fault);
  epd_display("!  ERROR: package damaged!  !\n");
  return kErrPackageDamaged;
}

// One call's fixed facts and buffers.
struct Copy {
  int device;
  int64_t start;  // the region's first byte on the device
  int length;
  int chunkSize;
  const char *name;
  // Boot is the one module without a second copy: a cut while the medium holds
  // part of it leaves a device that cannot start. It is written in one go and
  // flushed at once, so that window is as short as the medium allows.
  bool atOnce;
  PayloadDigests digests;
  char *window;      // the payload bytes of the window being written
  char *readBack;    // one chunk back from the device
  char *fromMedium;  // one block back from the medium
  size_t mediumBlock;
  crypto_hash_sha256_state whole;  // the payload so far, without block digests
  FrameDecoder *decoder;           // with digests.frames
  unsigned char *frame;            // one block's frame, with digests.frames
  // Without a block table the medium's bytes are compared chunk by chunk
  // before the window is written: differs[j] marks the window's chunk j.
  bool compare;
  unsigned char *differs;
};

// Whether the block holding payload byte `pos` is already on the medium, as
// the medium pass found before the run.
bool Held(const Copy &c, int64_t pos) {
  return c.digests.blocks != nullptr && c.digests.held != nullptr &&
         c.digests.held[pos / kBlockDigestBlockBytes] != 0;
}

// The next run of payload bytes the medium lacks in [from, end): false when
// there is none. Runs begin and end on block boundaries (or at `end`).
bool NextMissingRun(const Copy &c, int64_t from, int64_t end, int64_t *runStart, int64_t *runEnd) {
  if (c.digests.held == nullptr || c.digests.blocks == nullptr) {
    *runStart = from;
    *runEnd = end;
    return from < end;
  }
  int64_t at = from;
  while (at < end && Held(c, at)) at = (at / kBlockDigestBlockBytes + 1) * kBlockDigestBlockBytes;
  if (at >= end) return false;
  *runStart = at;
  while (at < end && !Held(c, at)) at = (at / kBlockDigestBlockBytes + 1) * kBlockDigestBlockBytes;
  *runEnd = std::min(at, end);
  return true;
}

// The next run of the window's payload bytes in [from, end) that is written
// (and so read back): those the medium lacks, by the medium pass or by the
// comparison before the write. The window begins at `done`; `from` is on a
// chunk boundary of it.
bool NextWrittenRun(const Copy &c, int64_t done, int64_t from, int64_t end, int64_t *runStart,
                    int64_t *runEnd) {
  if (!c.compare) return NextMissingRun(c, from, end, runStart, runEnd);
  if (from >= end) return false;
  int64_t j = (from - done) / c.chunkSize;
  while (done + j * c.chunkSize < end && c.differs[j] == 0) ++j;
  if (done + j * c.chunkSize >= end) return false;
  *runStart = done + j * c.chunkSize;
  while (done + j * c.chunkSize < end && c.differs[j] != 0) ++j;
  *runEnd = std::min(done + j * c.chunkSize, end);
  return true;
}

// Before the window [done, done + n) is written, the medium's bytes at its
// place, read from the medium itself (the pages dropped; what came before was
// flushed), against the window's: a chunk that is equal is already verified
// there and is not written. Boot is written whole or not at all. A read the
// medium fails ends the copy like a chunk that differs.
int CompareWithMedium(Copy *c, int64_t done, int64_t n) {
  const int64_t chunks = (n + c->chunkSize - 1) / c->chunkSize;
  std::memset(c->differs, 0, static_cast<size_t>(chunks));
  const int64_t from = c->start + done;
  if (DropCachedPages(c->device, from, n) != 0) return DataNotSame();
  bool any = false;
  for (int64_t at = 0; at < n;) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(c->mediumBlock, n - at));
    if (os::pread(c->device, c->fromMedium, k, from + at) != static_cast<long>(k)) {
      return DataNotSame();
    }
    const int64_t end = at + static_cast<int64_t>(k);
    for (int64_t off = at; off < end;) {
      const int64_t j = off / c->chunkSize;
      const int64_t stop = std::min(std::min<int64_t>((j + 1) * c->chunkSize, n), end);
      if (std::memcmp(c->fromMedium + (off - at), c->window + off,
                      static_cast<size_t>(stop - off)) != 0) {
        c->differs[j] = 1;
        any = true;
      }
      off = stop;
    }
    at = end;
  }
  if (c->atOnce && any) std::memset(c->differs, 1, static_cast<size_t>(chunks));
  return 1;
}

// While the window just read is written, flushed and read back from the
// built-in memory, the card reads the next one: the kernel is asked to read
// its bytes (those the medium lacks) ahead into the page cache, which holds
// at most one window of them. The package stands at `next`. A hint: a stream
// without a descriptor, or a kernel that ignores it, only loses the overlap.
void ReadAhead(const Copy &c, FILE *package, int64_t next, int64_t window) {
  const int fd = fileno(package);
  const int64_t at = ftello(package);
  if (fd < 0 || at < 0) return;
  const int64_t end = std::min<int64_t>(next + window, c.length);
  if (c.digests.frames != nullptr) {
    // The frames of the blocks the medium lacks, where they lie from here.
    int64_t offset = at;
    for (int64_t b = next; b < end; b += kBlockDigestBlockBytes) {
      const int64_t index = b / kBlockDigestBlockBytes;
      const int64_t length = FrameLength(c.digests.frames + index * kFrameEntryBytes);
      if (!Held(c, b)) os::posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED);
      offset += length;
    }
    return;
  }
  int64_t runStart = 0;
  int64_t runEnd = 0;
  for (int64_t from = next; NextMissingRun(c, from, end, &runStart, &runEnd); from = runEnd) {
    os::posix_fadvise(fd, at + (runStart - next), runEnd - runStart, POSIX_FADV_WILLNEED);
  }
}

// The window [done, done + n) of the payload, just read into `window`,
// against the manifest: each of its blocks, or the whole payload once its
// last byte is in. A window begins on a block boundary.
int CheckWindow(Copy *c, const char *window, int64_t done, int64_t n) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(window);
  if (c->digests.blocks != nullptr) {
    for (int64_t at = 0; at < n; at += kBlockDigestBlockBytes) {
      if (Held(*c, done + at)) continue;
      const int64_t k = std::min<int64_t>(kBlockDigestBlockBytes, n - at);
      const int64_t index = (done + at) / kBlockDigestBlockBytes;
      crypto_hash_sha256(digest, bytes + at, static_cast<unsigned long long>(k));
      const unsigned char *want = c->digests.blocks + index * kPayloadDigestBytes;
      if (sodium_memcmp(digest, want, sizeof digest) != 0) {
        char part[32];
        snprintf(part, sizeof part, "block %" PRId64, index);
        return PackageDamaged(c->name, part, digest, want);
      }
    }
    return 1;
  }
  if (c->digests.whole == nullptr) return 1;
  crypto_hash_sha256_update(&c->whole, bytes, static_cast<unsigned long long>(n));
  if (done + n < c->length) return 1;
  crypto_hash_sha256_final(&c->whole, digest);
  if (sodium_memcmp(digest, c->digests.whole, sizeof digest) == 0) return 1;
  return PackageDamaged(c->name, "the payload", digest, c->digests.whole);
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

// The window's chunks, each written at its own place, read back and
// compared. A write the device refuses or cuts short is a chunk that is not
// there, whatever the bytes at its place happen to hold.
int WriteChunks(Copy *c, int64_t done, int64_t n) {
  const int count = c->length / c->chunkSize;
  for (int64_t pos = done; pos < done + n; pos += c->chunkSize) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(c->chunkSize, done + n - pos));
    const char *chunk = c->window + (pos - done);
    const int64_t at = c->start + pos;
    const int index = static_cast<int>(pos / c->chunkSize);
    const bool progress = c->chunkSize == kProgressChunkSize && index < count;
    // A chunk the medium holds already counts as done.
    if (Held(*c, pos) || (c->compare && c->differs[(pos - done) / c->chunkSize] == 0)) {
      if (progress) ShowProgress(index, count);
      continue;
    }
    if (os::pwrite(c->device, chunk, k, at) != static_cast<long>(k)) return DataNotSame();
    // A short read-back leaves stale bytes in readBack: count it as differing.
    if (os::pread(c->device, c->readBack, k, at) != static_cast<long>(k) ||
        std::memcmp(c->readBack, chunk, k) != 0) {
      return DataNotSame();
    }
    if (progress) ShowProgress(index, count);
  }
  return 1;
}

// The whole window in one write; VerifyOnMedium flushes it right after and
// reads it back from the medium.
int WriteAtOnce(Copy *c, int64_t done, int64_t n) {
  int64_t runStart = 0;
  int64_t runEnd = 0;
  for (int64_t next = done; NextWrittenRun(*c, done, next, done + n, &runStart, &runEnd);
       next = runEnd) {
    const size_t k = static_cast<size_t>(runEnd - runStart);
    if (os::pwrite(c->device, c->window + (runStart - done), k, c->start + runStart) !=
        static_cast<long>(k)) {
      return DataNotSame();
    }
  }
  return 1;
}

// The chunk read-backs are served by the page cache. So once a window is
// written, it is made to reach the medium, its cached pages are dropped and
// it is read again, now from the medium, and compared with the bytes still in
// memory: those the check vouched for. The package is not read again, so a
// card that gives other bytes the next time cannot matter. Ends like a chunk
// that differs when the flush fails, the cache cannot be dropped, or the
// medium holds other bytes.
int VerifyOnMedium(Copy *c, int64_t done, int64_t n) {
  int64_t runStart = 0;
  int64_t runEnd = 0;
  // A window the medium held whole was not written: nothing to flush.
  if (!NextWrittenRun(*c, done, done, done + n, &runStart, &runEnd)) return 1;
  if (os::fdatasync(c->device) != 0) return DataNotSame();
  for (int64_t next = done; NextWrittenRun(*c, done, next, done + n, &runStart, &runEnd);
       next = runEnd) {
    const int64_t from = c->start + runStart;
    const int64_t length = runEnd - runStart;
    if (DropCachedPages(c->device, from, length) != 0) return DataNotSame();
    for (int64_t at = 0; at < length;) {
      const size_t k = static_cast<size_t>(std::min<int64_t>(c->mediumBlock, length - at));
      if (os::pread(c->device, c->fromMedium, k, from + at) != static_cast<long>(k) ||
          std::memcmp(c->fromMedium, c->window + (runStart - done) + at, k) != 0) {
        return DataNotSame();
      }
      at += static_cast<int64_t>(k);
    }
  }
  return 1;
}

// A package that cannot fill the window: nothing of it is written. The line
// names the chunk that could not be filled, as a chunk-by-chunk copy would.
// A read that failed is told apart from the file's end: a failing or pulled
// card asks for another card, not for the package to be copied again.
int PackageEndsEarly(const Copy &c, int64_t have, bool readFailed) {
  const int count = c.length / c.chunkSize;
  const int chunk = static_cast<int>(have / c.chunkSize);
  if (readFailed) {
    printf(
        "\n\n!!!!!!!!!  ERROR : cannot read the update package: a read of chunk %d failed "
        "!!!!!\n\n",
        chunk);
    epd_display("!  ERROR: card read failed!  !\n");
    return kErrShortPackage;
  }
  const int want = chunk < count ? c.chunkSize : c.length % c.chunkSize;
  printf("\n\n!!!!!!!!!  ERROR : package ends early: chunk %d has %d of %d bytes !!!!!\n\n", chunk,
         static_cast<int>(have % c.chunkSize), want);
  epd_display("!  ERROR: package too short!  !\n");
  return kErrShortPackage;
}

// Where a window's plain bytes come from: the package's bytes of the blocks
// the medium lacks, each at its place in the window; the package is moved
// over those the medium holds, so that it stands behind the window after.
int TakePlainBytes(Copy *c, FILE *package, char *window, int64_t done, int64_t n) {
  int64_t at = done;
  int64_t runStart = 0;
  int64_t runEnd = 0;
  while (NextMissingRun(*c, at, done + n, &runStart, &runEnd)) {
    if (runStart > at && fseeko(package, runStart - at, SEEK_CUR) != 0) {
      return PackageEndsEarly(*c, at, true);
    }
    const size_t want = static_cast<size_t>(runEnd - runStart);
    const size_t got = fread(window + (runStart - done), 1, want, package);
    if (got != want) {
      return PackageEndsEarly(*c, runStart + static_cast<int64_t>(got), ferror(package) != 0);
    }
    at = runEnd;
  }
  if (done + n > at && fseeko(package, done + n - at, SEEK_CUR) != 0) {
    return PackageEndsEarly(*c, at, true);
  }
  return 1;
}

// The window [done, done + n) of the payload's plain bytes, from the package
// where it stands, into `window`: as they are, or each block decompressed
// from its frame. The window is then checked as the same bytes read plain
// would be.
int FillWindow(Copy *c, FILE *package, char *window, int64_t done, int64_t n) {
  if (c->digests.frames == nullptr) return TakePlainBytes(c, package, window, done, n);
  for (int64_t at = 0; at < n; at += kBlockDigestBlockBytes) {
    const int64_t index = (done + at) / kBlockDigestBlockBytes;
    const size_t plain = static_cast<size_t>(std::min<int64_t>(kBlockDigestBlockBytes, n - at));
    const uint32_t length = FrameLength(c->digests.frames + index * kFrameEntryBytes);
    if (length > static_cast<uint32_t>(kMaxFrameBytes)) {
      return FrameDamaged(c->name, index, "a frame longer than its bound");
    }
    if (Held(*c, done + at)) {
      if (fseeko(package, length, SEEK_CUR) != 0) return PackageEndsEarly(*c, done + at, true);
      continue;
    }
    if (fread(c->frame, 1, length, package) != length) {
      return PackageEndsEarly(*c, done + at, ferror(package) != 0);
    }
    const char *fault = c->decoder->Decode(c->frame, length, window + at, plain);
    if (fault != nullptr) return FrameDamaged(c->name, index, fault);
  }
  return 1;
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

int BuiltinInfoGetter::FindHeldBlocks(const ModuleInfo &module, int length,
                                      const unsigned char *blockDigests, unsigned char *held,
                                      LackingBlocks *lacking, int *checked) const {
  const int64_t blocks =
      (static_cast<int64_t>(length) + kBlockDigestBlockBytes - 1) / kBlockDigestBlockBytes;
  std::memset(held, 0, static_cast<size_t>(blocks));
  if (checked != nullptr) *checked = 1;
  if (length <= 0) return 0;
  ScopedFd device(os::open(module.target, O_RDONLY));
  if (device.get() < 0) return kErrOpen;
  int64_t start = 0;
  if (module.distance != 0) {
    if (!_CountIsTheDevice(device.get())) return kErrSeek;
    start = static_cast<int64_t>(RegionStart(sectorCount, module.distance));
  }
  const size_t room = static_cast<size_t>(std::min<int64_t>(length, kBlockDigestBlockBytes));
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[room]);
  if (!block) return kErrNoMemory;
  const auto bytesOf = [length](int64_t i) {
    return static_cast<int64_t>(
        std::min<int64_t>(kBlockDigestBlockBytes, length - i * kBlockDigestBlockBytes));
  };
  // The medium reads the next block while this one is hashed.
  const auto ahead = [&](int64_t i) {
    if (i < blocks) {
      os::posix_fadvise(device.get(), start + i * kBlockDigestBlockBytes, bytesOf(i),
                        POSIX_FADV_WILLNEED);
    }
  };
  // A block found lacking is checked one block later, so that the card reads
  // it while the medium's next block is read and hashed.
  const auto check = [&](int64_t i) {
    const int rc = lacking != nullptr && held[i] == 0 ? lacking->Check(i) : 1;
    if (rc != 1 && checked != nullptr) *checked = rc;
    return rc == 1;
  };
  // What the medium holds, not what a cache kept of an earlier write. Where
  // it cannot be read, no block of it is held.
  bool readable = DropCachedPages(device.get(), start, length) == 0;
  if (readable) ahead(0);
  int found = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    const size_t k = static_cast<size_t>(bytesOf(i));
    if (readable) ahead(i + 1);
    readable = readable && os::pread(device.get(), block.get(), k,
                                     start + i * kBlockDigestBlockBytes) == static_cast<long>(k);
    unsigned char digest[crypto_hash_sha256_BYTES];
    if (readable) crypto_hash_sha256(digest, block.get(), static_cast<unsigned long long>(k));
    if (readable &&
        std::memcmp(digest, blockDigests + i * kPayloadDigestBytes, sizeof digest) == 0) {
      held[i] = 1;
      ++found;
    } else if (lacking != nullptr) {
      lacking->Lacks(i);
    }
    if (i > 0 && !check(i - 1)) return found;
  }
  check(blocks - 1);
  return found;
}

int BuiltinInfoGetter::UpdateModule(const ModuleInfo &module, FILE *package, int length,
                                    const PayloadDigests &digests) {
  int64_t limit = RegionLimit(module);
  if (limit < 0) return kErrOpen;
  if (length < 0 || length > limit) {
    printf("\n\n!!!!!!!!!  ERROR : %s of %d bytes does not fit its %" PRId64 " bytes !!!!!\n\n",
           module.name, length, limit);
    epd_display("!  ERROR: %s too large!  !\n", module.name);
    return kErrModuleTooLarge;
  }
  return _UpdateModule(module.target, module.distance, package, length, module.chunkSize, digests);
}

int BuiltinInfoGetter::_UpdateModule(const char *devicePath, uint32_t distanceFromEnd,
                                     FILE *package, int length, int chunkSize,
                                     const PayloadDigests &digests) {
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
  const bool progress = chunkSize == kProgressChunkSize;
  if (length == 0) {
    if (progress) epd_display("100%%!\n");
    return 1;
  }
  // A tail module whole; the file system in windows of one size, whatever
  // its length, so that the memory it takes does not grow with it.
  const int64_t window =
      distanceFromEnd != 0 ? std::min<int64_t>(length, kWholeModuleBytes) : kWindowBytes;
  const size_t windowBytes = static_cast<size_t>(window);
  const size_t mediumBlock = std::min(windowBytes, kMediumBlock);
  // Not zeroed: a window's bytes are each filled before they are read (those
  // of blocks the medium holds are never read).
  std::unique_ptr<char[]> windowData(new (std::nothrow) char[windowBytes]);
  // The file system's next window is read and checked while the medium
  // writes the last one: a second buffer.
  const bool ahead = window < length;
  std::unique_ptr<char[]> nextData(ahead ? new (std::nothrow) char[windowBytes] : nullptr);
  std::unique_ptr<char[]> readBack(new (std::nothrow) char[chunkSize]());
  std::unique_ptr<char[]> fromMedium(new (std::nothrow) char[mediumBlock]());
  // A compressed payload: one frame at a time, decompressed into the window.
  const bool compressed = digests.frames != nullptr && digests.blocks != nullptr;
  std::unique_ptr<unsigned char[]> frame(
      compressed ? new (std::nothrow) unsigned char[kMaxFrameBytes] : nullptr);
  std::unique_ptr<FrameDecoder> decoder(compressed ? new (std::nothrow) FrameDecoder : nullptr);
  const bool compare = digests.blocks == nullptr;
  const size_t windowChunks = static_cast<size_t>((window + chunkSize - 1) / chunkSize);
  std::unique_ptr<unsigned char[]> differs(compare ? new (std::nothrow) unsigned char[windowChunks]
                                                   : nullptr);
  if (!windowData || (ahead && !nextData) || !readBack || !fromMedium || (compare && !differs) ||
      (compressed && (!frame || !decoder || !decoder->Ready()))) {
    printf("no memory for a window of %zu bytes and a chunk of %d bytes\n", windowBytes, chunkSize);
    return kErrNoMemory;
  }
  Prefault(windowData.get(), windowBytes);
  if (ahead) Prefault(nextData.get(), windowBytes);
  const ModuleInfo *module = ModuleAt(devicePath, distanceFromEnd);
  Copy c = {device.get(),
            static_cast<int64_t>(start),
            length,
            chunkSize,
            module != nullptr ? module->name : devicePath,
            module != nullptr && module->slot == kSlotBoot,
            digests,
            windowData.get(),
            readBack.get(),
            fromMedium.get(),
            mediumBlock,
            {},
            decoder.get(),
            frame.get(),
            compare,
            differs.get()};
  if (!compressed) c.digests.frames = nullptr;
  crypto_hash_sha256_init(&c.whole);

  char *const buffers[2] = {windowData.get(), ahead ? nextData.get() : windowData.get()};
  // A window in memory and checked: the card's bytes read, the kernel asked
  // for those of the window after it.
  const auto take = [&](char *into, int64_t from, int64_t n) {
    const int rc = FillWindow(&c, package, into, from, n);
    if (rc != 1) return rc;
    ReadAhead(c, package, from + n, window);
    return CheckWindow(&c, into, from, n);
  };
  int64_t done = 0;
  int64_t n = std::min<int64_t>(window, length);
  int rc = take(buffers[0], done, n);
  for (int k = 0; rc == 1 && done < length; ++k) {
    c.window = buffers[k % 2];
    if (compare) rc = CompareWithMedium(&c, done, n);
    // Nothing of the window reaches the device before all of it is checked.
    if (rc == 1) rc = c.atOnce ? WriteAtOnce(&c, done, n) : WriteChunks(&c, done, n);
    if (rc != 1) break;
    // The medium writes the window while the card's next one is taken in and
    // hashed; the flush then waits only for what is left.
    const int64_t next = done + n;
    const int64_t nextBytes = std::min<int64_t>(window, length - next);
    int taken = 1;
    if (nextBytes > 0) {
      os::sync_file_range(c.device, c.start + done, n, SYNC_FILE_RANGE_WRITE);
      taken = take(buffers[(k + 1) % 2], next, nextBytes);
    }
    // A package that fails to give the next window still has this one
    // verified first, as one read after it would.
    rc = VerifyOnMedium(&c, done, n);
    if (rc == 1) rc = taken;
    done = next;
    n = nextBytes;
  }
  if (rc != 1) return rc;
  if (progress) epd_display("100%%!\n");
  return 1;
}
