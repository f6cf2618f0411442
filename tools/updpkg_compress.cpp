/*
 * Turns plain payloads into separately compressed blocks, and such payloads back into plain bytes
 * for the desk tools. Compression walks the input in fixed blocks and gathers in step the frames,
 * the digests of the plain blocks and a table of frame lengths and digests. The way back takes
 * those tables from a manifest, seeks to the payload once and decodes frame after frame, so the
 * order of the table has to be the order in the file. Both directions work through temporary files
 * and hand them back rewound.
 */
#include "tools/updpkg_compress.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/le.h"
#include "package/compressed_package.h"
#include "package/update_package.h"
#include "storage/block_frames.h"

bool IsCompressLevel(int level, std::string *why) {
  if (level >= 1 && level <= ZSTD_maxCLevel()) return true;
  *why = "a level from 1 to " + std::to_string(ZSTD_maxCLevel());
  return false;
}

// `out` has to be fresh: digests, table entries and storedBytes are added to what it already
// holds. After false it may contain the blocks done so far, so the caller must drop it.
bool CompressPayload(FILE *file, const std::string *bytes, int64_t size, int level,
                     CompressedPayload *out, std::string *error) {
  out->frames.reset(tmpfile());
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!out->frames || !context) {
    *error = "no room to compress a payload";
    return false;
  }
  // No checksum: the manifest's SHA-256s vouch for every frame and block.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  // An explicit window overrides the one the level would choose, which bounds the memory a decoder
  // needs for a frame.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, kMaxFrameWindowLog);
  std::vector<unsigned char> block(kBlockDigestBlockBytes);
  std::vector<unsigned char> frame(kMaxFrameBytes);
  out->plainBytes = size;
  for (int64_t at = 0; at < size; at += kBlockDigestBlockBytes) {
    // The last block may be short: with 1 MiB blocks, 2621440 bytes give two blocks of 1048576 and
    // one of 524288.
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlockDigestBlockBytes, size - at));
    if (file == nullptr) {
      std::copy_n(bytes->data() + at, n, block.data());
    } else if (fread(block.data(), 1, n, file) != n) {
      *error = "an input ends before its " + std::to_string(size) + " bytes";
      return false;
    }
    unsigned char digest[kDigestBytes];
    crypto_hash_sha256(digest, block.data(), n);
    out->blockDigests.insert(out->blockDigests.end(), digest, digest + kDigestBytes);
    // Resetting the session alone keeps the level, window and flags set above for the next block.
    ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_only);
    const size_t length =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), block.data(), n);
    // What the updater would refuse is never written.
    if (ZSTD_isError(length) || FrameFault(frame.data(), length, n) != nullptr) {
      *error = std::string("compression failed: ") +
               (ZSTD_isError(length) ? ZSTD_getErrorName(length) : "a frame the updater refuses");
      return false;
    }
    if (fwrite(frame.data(), 1, length, out->frames.get()) != length) {
      *error = "cannot write the compressed payload";
      return false;
    }
    // A table entry is the frame's length in four little-endian bytes (300 is 2C 01 00 00), then
    // the SHA-256 of the compressed bytes, not of the plain ones.
    unsigned char entry[kFrameEntryBytes];
    PutLe32(entry, static_cast<uint32_t>(length));
    crypto_hash_sha256(entry + 4, frame.data(), length);
    out->frameTable.insert(out->frameTable.end(), entry, entry + kFrameEntryBytes);
    out->storedBytes += static_cast<int64_t>(length);
  }
  BlockListDigest(out->blockDigests.data(), BlockDigestCount(size), out->digest);
  if (fflush(out->frames.get()) != 0) {
    *error = "cannot write the compressed payload";
    return false;
  }
  rewind(out->frames.get());
  return true;
}

bool AdoptCompressedForDesk(FILE *package, UpdatePackageInfoGetter *reader, ManifestCheck *check) {
  const KeySet none = {nullptr, 0};
  // The manifest is asked whether it is compressed only after the check has returned 1; with
  // another result its content is not looked at.
  if (CheckPackageManifest(package, none, check) != 1 || !check->manifest.IsCompressed()) {
    return false;
  }
  char why[200];
  return AdoptCompressedRecords(check->manifest, package, reader, why, sizeof why) == 1;
}

FILE *PlainPayload(FILE *package, const Manifest &m, int slot, std::string *error) {
  int index = -1;
  // There is no break, so a later entry for the same slot replaces an earlier one.
  for (int i = 0; i < m.count; ++i) {
    if (m.ModuleOf(i) != nullptr && m.ModuleOf(i)->slot == slot) index = i;
  }
  std::unique_ptr<FILE, CompressedPayload::Closer> out(tmpfile());
  FrameDecoder decoder;
  if (index < 0 || !out || !decoder.Ready()) {
    *error = index < 0 ? "no such record" : "no room to decompress a payload";
    return nullptr;
  }
  const ManifestEntry &e = m.entries[index];
  const unsigned char *frames = m.FramesOf(index);
  const unsigned char *blocks = m.BlocksOf(index);
  std::vector<unsigned char> frame(kMaxFrameBytes);
  std::vector<unsigned char> block(kBlockDigestBlockBytes);
  if (fseeko(package, e.offset, SEEK_SET) != 0) {
    *error = "cannot reach the payload";
    return nullptr;
  }
  for (int64_t k = 0; k < BlockDigestCount(e.size); ++k) {
    const uint32_t length = FrameLength(frames + k * kFrameEntryBytes);
    const size_t plain = static_cast<size_t>(
        std::min<int64_t>(kBlockDigestBlockBytes, e.size - k * int64_t{kBlockDigestBlockBytes}));
    // The length comes from the manifest's table, so it is held against the buffer before fread
    // may fill it.
    if (length > frame.size() || fread(frame.data(), 1, length, package) != length) {
      *error = "the package ends inside block " + std::to_string(k);
      return nullptr;
    }
    const char *fault = decoder.Decode(frame.data(), length, block.data(), plain);
    unsigned char digest[kDigestBytes];
    if (fault == nullptr) {
      crypto_hash_sha256(digest, block.data(), plain);
      if (memcmp(digest, blocks + k * kDigestBytes, kDigestBytes) != 0) {
        fault = "its bytes are not those of the block digest";
      }
    }
    if (fault != nullptr) {
      *error = "block " + std::to_string(k) + ": " + fault;
      return nullptr;
    }
    if (fwrite(block.data(), 1, plain, out.get()) != plain) {
      *error = "cannot write the plain payload";
      return nullptr;
    }
  }
  if (fflush(out.get()) != 0) {
    *error = "cannot write the plain payload";
    return nullptr;
  }
  rewind(out.get());
  // Ownership passes to the caller, who has to close the file; the error returns above let `out`
  // close it.
  return out.release();
}
