/*
 * Hands the entries of a checked compressed manifest to the reader as its module records.
 * AdoptCompressedRecords picks one entry for each module slot and passes it on in slot order; for
 * the OEM info slot it first calls LoadOEMInfo, which unpacks the payload into memory block by
 * block. The other payloads stay in the package, so their records hold just tag, version, plain
 * size and offset. An error ends the work with the lower slots already handed over.
 */
#include "package/compressed_package.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "base/results.h"
#include "storage/block_frames.h"
#include "storage/modules.h"

namespace {

// The OEM info payload of entry `i` (it fits its region): its frames
// decompressed into `out`, each block against its digest.
int LoadOEMInfo(const Manifest &m, int i, FILE *package, char *out, char *why, size_t room) {
  const ManifestEntry &e = m.entries[i];
  FrameDecoder decoder;
  std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[kMaxFrameBytes]);
  if (!decoder.Ready() || !frame) {
    snprintf(why, room, "no memory to decompress the OEM info record");
    return kErrNoMemory;
  }
  if (fseeko(package, e.offset, SEEK_SET) != 0) {
    snprintf(why, room, "cannot reach the OEM info record at offset %" PRId32, e.offset);
    return kErrShortPackage;
  }
  const unsigned char *frames = m.FramesOf(i);
  const unsigned char *blocks = m.BlocksOf(i);
  for (int64_t k = 0; k < BlockDigestCount(e.size); ++k) {
    const uint32_t length = FrameLength(frames + k * kFrameEntryBytes);
    const int64_t at = k * int64_t{kBlockDigestBlockBytes};
    const size_t plain =
        static_cast<size_t>(std::min<int64_t>(kBlockDigestBlockBytes, e.size - at));
    // The bound is tested first, since the buffer holds kMaxFrameBytes. The frames lie back to
    // back, so each read starts where the last one ended.
    if (length > static_cast<uint32_t>(kMaxFrameBytes) ||
        fread(frame.get(), 1, length, package) != length) {
      snprintf(why, room, "cannot read the OEM info record's block %" PRId64, k);
      return kErrShortPackage;
    }
    const char *fault = decoder.Decode(frame.get(), length, out + at, plain);
    unsigned char digest[kDigestBytes];
    if (fault == nullptr) {
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(out + at), plain);
      if (std::memcmp(digest, blocks + k * kDigestBytes, kDigestBytes) != 0) {
        fault = "its bytes are not those of the block digest";
      }
    }
    if (fault != nullptr) {
      snprintf(why, room, "OEMInfo: block %" PRId64 ": %s", k, fault);
      return kErrPackageDamaged;
    }
  }
  return 1;
}

}  // namespace

int AdoptCompressedRecords(const Manifest &m, FILE *package, UpdatePackageInfoGetter *reader,
                           char *why, size_t room) {
  int last[kModuleCount];
  std::fill(last, last + kModuleCount, -1);
  // Later entries overwrite earlier ones: if entries 0 and 2 share a slot, 2 stays. ModuleOf needs
  // no null test here because the manifest check refuses unknown tags.
  for (int i = 0; i < m.count; ++i) last[m.ModuleOf(i)->slot] = i;
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const int i = last[slot];
    if (i < 0) continue;
    const ManifestEntry &e = m.entries[i];
    UpdatePackageInfoGetter::Package record;
    std::memcpy(record.tag, e.tag, sizeof record.tag);
    record.version = e.version;
    record.size = e.size;
    record.offset = e.offset;
    std::unique_ptr<char[]> oem;
    if (slot == kSlotOEMInfo && static_cast<uint32_t>(e.size) <= kModules[slot].regionLength) {
      oem.reset(new (std::nothrow) char[e.size > 0 ? e.size : 1]());
      if (!oem) {
        snprintf(why, room, "no memory for the OEM info record");
        return kErrNoMemory;
      }
      const int rc = LoadOEMInfo(m, i, package, oem.get(), why, room);
      if (rc != 1) return rc;
    }
    // Ownership of the buffer passes on here; a slot without a loaded payload passes null.
    reader->TakeRecord(slot, record, oem.release());
  }
  return 1;
}
