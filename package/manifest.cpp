/*
 * Decodes a package's manifest, checks the package file against it, and encodes manifests.
 * CheckPackageManifest runs the steps in order: ParseManifest fills the result's manifest from the
 * extra header bytes, CheckSignature tests it when keys are given, and RecordsStart, CheckPadding
 * and WalkRecords then compare it with the rest of the file. The steps share one ManifestCheck,
 * which carries the message and the findings, and one stream, whose position some of them hand on
 * to the next. They return 1 to go on and a negative code to stop; 0 means there is no manifest.
 * CheckPayloadBlock and CheckPayloadFrame work later, on a manifest that has passed.
 */
#include "package/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "base/le.h"
#include "base/package_format.h"
#include "storage/block_frames.h"
#include "storage/modules.h"

namespace {

// Payloads are hashed this much at a time: large enough that the check costs
// about what the hash does, small enough for the device.
constexpr size_t kBlockBytes = 256 * 1024;
static_assert(kBlockDigestBlockBytes % kBlockBytes == 0, "a read never crosses a block's end");

// The signed 32-bit fields of the manifest and the records.
int32_t GetSigned32(const unsigned char *p) { return static_cast<int32_t>(GetLe32(p)); }

// A failed seek counts as 0 bytes read, so callers need to test only for a short count. The stream
// is left just after the bytes read, and callers rely on that: the extra bytes are read right
// after the header, and a payload right after its record's head.
size_t ReadAt(FILE *f, int64_t at, void *buffer, size_t count) {
  if (fseeko(f, at, SEEK_SET) != 0) return 0;
  return fread(buffer, 1, count, f);
}

// Leaves the stream at the end of the file, so it must not be called between reading a record's
// head and hashing its payload. Returns -1 when the seek fails.
int64_t FileEnd(FILE *f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return ftello(f);
}

// A tag field as text: up to its first NUL, other unprintable bytes as \xNN.
struct TagText {
  // The tag need not end in a NUL, so the loop stops after four bytes at the latest. The bytes
  // 'A', 0x01, 0x00 give the text A\x01.
  explicit TagText(const char *tag) {
    char *out = text;
    for (int i = 0; i < 4 && tag[i] != '\0'; ++i) {
      const unsigned char c = static_cast<unsigned char>(tag[i]);
      if (c >= 0x20 && c < 0x7F) {
        *out++ = static_cast<char>(c);
      } else {
        // The size 5 is four characters and a NUL; snprintf returns 4, so the next byte's text
        // overwrites that NUL.
        out += snprintf(out, 5, "\\x%02X", c);
      }
    }
    *out = '\0';
  }
  // Four bytes of at most four characters each, and the NUL: 4 * 4 + 1 = 17.
  char text[17];
};

// Stores the message and returns kErrPackageDamaged, so that a check can report and fail in one
// return statement. Memory failures write their message directly because they return another code.
// The attribute lets the compiler check the arguments; GCC takes it after the parameter list on a
// declaration but not on a definition, hence the two.
int Say(ManifestCheck *result, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Say(ManifestCheck *result, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(result->message, sizeof result->message, format, args);
  va_end(args);
  return kErrPackageDamaged;
}

// "key 0123456789abcdef" or "one of 3 keys (0123..., 4567..., ...)"; keys
// are never shown in full.
void DescribeKeys(const KeySet &keys, char *out, size_t room) {
  char fingerprint[17];
  if (keys.count == 1) {
    KeyFingerprint(keys.keys[0], fingerprint);
    snprintf(out, room, "key %s", fingerprint);
    return;
  }
  int used = snprintf(out, room, "one of %d keys (", keys.count);
  // snprintf returns the length it wanted, not what it wrote, so after a cut `used` is at least
  // `room` and the loop stops before writing past the end. In the callers' 160 bytes, 8 keys still
  // fit: 15 characters of opening, 16 for the first key, 7 * 18 for the others and the bracket
  // make 158.
  for (int i = 0; i < keys.count && used > 0 && static_cast<size_t>(used) < room; ++i) {
    KeyFingerprint(keys.keys[i], fingerprint);
    used +=
        snprintf(out + used, room - static_cast<size_t>(used), "%s%s", i ? ", " : "", fingerprint);
  }
  if (used > 0 && static_cast<size_t>(used) < room) snprintf(out + used, room - used, ")");
}

// The entry's layout: tag at 0, version at 4, size at 8, offset at 12, digest at 16, numbers
// little-endian. EncodeManifest writes the same places, so the two must change together.
void DecodeEntry(const unsigned char *p, ManifestEntry *e) {
  std::memcpy(e->tag, p, 4);
  e->version = GetSigned32(p + 4);
  e->size = GetSigned32(p + 8);
  e->offset = GetSigned32(p + 12);
  std::memcpy(e->digest, p + 16, kDigestBytes);
}

// The manifest's bytes as the scan read them, taken a part at a time: each
// part's length comes from the bytes before it.
class ManifestBytes {
 public:
  // Holds a reference to the head and hands out pointers into its bytes, not copies, so both the
  // head and its buffer must outlive this object and what Take returned.
  ManifestBytes(const PackageHead &head, ManifestCheck *result) : head_(head), result_(result) {}

  // 1 when `count` more bytes are there (then `*p` points at them), else
  // damaged, saying whether the extra bytes or the file ended first.
  int Take(int count, const unsigned char **p) {
    // The sum is made in 64 bits so that it cannot wrap. The declared length is tested before the
    // bytes actually read: with 100 bytes used, 50 wanted and 120 declared, need is 150 and the
    // first message is given. A failed call leaves used_ as it was.
    const int64_t need = static_cast<int64_t>(used_) + count;
    if (need > head_.extraLength) {
      return Say(result_,
                 "the manifest of %d entries needs %" PRId64
                 " bytes, the extra header bytes are %" PRId32,
                 result_->manifest.count, need, head_.extraLength);
    }
    if (need > head_.extraRead) return Say(result_, "the file ends inside the manifest");
    *p = head_.extra + used_;
    used_ = static_cast<int>(need);
    return 1;
  }

 private:
  const PackageHead &head_;
  ManifestCheck *result_;
  int used_ = 0;
};

int ReadEntries(ManifestBytes *bytes, ManifestCheck *result) {
  Manifest &m = result->manifest;
  const unsigned char *p = nullptr;
  // The count was limited by ParseManifest before this call, so neither the product nor the index
  // into m.entries can run over.
  const int rc = bytes->Take(kManifestEntryBytes * m.count, &p);
  if (rc != 1) return rc;
  for (int i = 0; i < m.count; ++i) {
    ManifestEntry &e = m.entries[i];
    DecodeEntry(p + kManifestEntryBytes * i, &e);
    // Refused before anything is derived from the size: block counts, payload ends and casts to
    // unsigned types in later steps all take it as zero or more. The offset is not judged here;
    // WalkRecords compares it with the record's real place.
    if (e.size < 0) {
      return Say(result, "entry %d (%s): negative size %" PRId32, i + 1, TagText(e.tag).text,
                 e.size);
    }
  }
  return 1;
}

int ReadBlockTable(ManifestBytes *bytes, ManifestCheck *result) {
  Manifest &m = result->manifest;
  const unsigned char *p = nullptr;
  int rc = bytes->Take(kBlockTableHeadBytes, &p);
  if (rc != 1) return rc;
  const uint32_t blockBytes = GetLe32(p);
  const uint32_t count = GetLe32(p + 4);
  if (blockBytes != static_cast<uint32_t>(kBlockDigestBlockBytes)) {
    return Say(result, "the block table's block size is %" PRIu32 " bytes, not %d", blockBytes,
               kBlockDigestBlockBytes);
  }
  // The number of blocks follows from the entries' sizes, so the table's own count is only a
  // cross-check. Summing in 64 bits keeps many large sizes from wrapping before the limit below is
  // applied.
  int64_t blocks = 0;
  for (int i = 0; i < m.count; ++i) blocks += BlockDigestCount(m.entries[i].size);
  if (count != static_cast<uint64_t>(blocks)) {
    return Say(result,
               "the block table lists %" PRIu32 " digests, the entries' payloads have %" PRId64
               " blocks",
               count, blocks);
  }
  // This limit must come before the cast to int and the multiplication in the next Take.
  if (blocks > kManifestMaxBlockDigests) {
    return Say(result, "the entries' payloads have %" PRId64 " blocks, more than %d can be", blocks,
               kManifestMaxBlockDigests);
  }
  // Taking the bytes before allocating means that memory is asked for only when the whole table is
  // there.
  rc = bytes->Take(kDigestBytes * static_cast<int>(blocks), &p);
  if (rc != 1) return rc;
  // Up to 66 KiB: never on the stack of a device's small thread.
  m.blockDigests.reset(new (std::nothrow) unsigned char[blocks > 0 ? blocks * kDigestBytes : 1]);
  if (!m.blockDigests) {
    snprintf(result->message, sizeof result->message, "no memory for the block table");
    return kErrNoMemory;
  }
  std::memcpy(m.blockDigests.get(), p, static_cast<size_t>(blocks) * kDigestBytes);
  // Set once the digests are copied. ReadFrameTable sizes its table by this count, and
  // EncodedBytes uses it to find the manifest's end, so the block table must be read first.
  m.blockCount = static_cast<int>(blocks);
  return 1;
}

// The frame table: one entry a block of the block table.
int ReadFrameTable(ManifestBytes *bytes, ManifestCheck *result) {
  Manifest &m = result->manifest;
  if (!m.HasBlockDigests()) {
    return Say(result, "the manifest's payloads are compressed but it has no block table");
  }
  const unsigned char *p = nullptr;
  int rc = bytes->Take(kFrameTableHeadBytes, &p);
  if (rc != 1) return rc;
  const uint32_t count = GetLe32(p);
  // Equal counts are what let frame k of an entry be found with the same index as block k: the two
  // tables run in parallel.
  if (count != static_cast<uint32_t>(m.blockCount)) {
    return Say(result, "the frame table claims %" PRIu32 " frames, the block table has %d blocks",
               count, m.blockCount);
  }
  rc = bytes->Take(kFrameEntryBytes * m.blockCount, &p);
  if (rc != 1) return rc;
  m.frames.reset(
      new (std::nothrow) unsigned char[m.blockCount > 0 ? m.blockCount * kFrameEntryBytes : 1]);
  if (!m.frames) {
    snprintf(result->message, sizeof result->message, "no memory for the frame table");
    return kErrNoMemory;
  }
  std::memcpy(m.frames.get(), p, static_cast<size_t>(m.blockCount) * kFrameEntryBytes);
  // Lengths are checked here, so that no sum of them can wrap later.
  for (int i = 0; i < m.count; ++i) {
    // FramesOf returns null until m.frames is set, so this loop has to follow the copy above. A
    // length of 0 is refused as well as one too long for the buffers of kMaxFrameBytes into which
    // frames are read.
    const unsigned char *frames = m.FramesOf(i);
    const int64_t blocks = BlockDigestCount(m.entries[i].size);
    for (int64_t k = 0; k < blocks; ++k) {
      const uint32_t length = FrameLength(frames + k * kFrameEntryBytes);
      if (length < 1 || length > static_cast<uint32_t>(kMaxFrameBytes)) {
        return Say(result,
                   "entry %d (%s): block %" PRId64 " has a frame of %" PRIu32
                   " bytes (1 to %d can be)",
                   i + 1, TagText(m.entries[i].tag).text, k + 1, length, kMaxFrameBytes);
      }
    }
  }
  return 1;
}

int ReadCardFiles(ManifestBytes *bytes, ManifestCheck *result) {
  Manifest &m = result->manifest;
  const unsigned char *p = nullptr;
  int rc = bytes->Take(kCardFileTableHeadBytes, &p);
  if (rc != 1) return rc;
  const uint32_t count = GetLe32(p);
  // The limit keeps the index inside m.cardFiles and the product below inside an int.
  if (count < 1 || count > kManifestMaxCardFiles) {
    return Say(result, "the card-file table claims %" PRIu32 " files (1 to %d can be)", count,
               kManifestMaxCardFiles);
  }
  rc = bytes->Take(kCardFileEntryBytes * static_cast<int>(count), &p);
  if (rc != 1) return rc;
  for (int i = 0; i < static_cast<int>(count); ++i) {
    const unsigned char *entry = p + kCardFileEntryBytes * i;
    CardFileEntry &f = m.cardFiles[i];
    std::memcpy(f.name, entry, kCardFileNameBytes);
    std::memcpy(f.digest, entry + kCardFileNameBytes, kDigestBytes);
    // Looked for before any string function touches the name, because the field is copied at its
    // fixed width and may hold no NUL.
    const void *end = std::memchr(f.name, '\0', kCardFileNameBytes);
    if (end == nullptr) {
      return Say(result, "card file %d: its name has no NUL within %d bytes", i + 1,
                 kCardFileNameBytes);
    }
    const size_t length = static_cast<size_t>(static_cast<const char *>(end) - f.name);
    // Requiring zeros to the field's end gives each name a single encoding. For a name of 5
    // characters the loop starts at index 5, the NUL itself, and runs to the last byte of the
    // field.
    for (size_t k = length; k < kCardFileNameBytes; ++k) {
      if (f.name[k] != '\0') {
        return Say(result, "card file %d: byte %zu after its name's NUL is not zero", i + 1, k);
      }
    }
    if (!IsManifestCardFileName(f.name)) {
      return Say(result, "card file %d: '%.*s' is not a plain file name in the card's root", i + 1,
                 static_cast<int>(length), f.name);
    }
    // Compares with the names already accepted; the work grows with the square of the count, which
    // the limit above keeps small.
    for (int k = 0; k < i; ++k) {
      if (std::strcmp(m.cardFiles[k].name, f.name) == 0) {
        return Say(result, "card file %d: '%s' is listed twice", i + 1, f.name);
      }
    }
  }
  m.cardFileCount = static_cast<int>(count);
  return 1;
}

// Decodes the manifest from the bytes the scan read (`head`). 1 when there
// is one and it is well formed, 0 when there is none, else damaged.
int ParseManifest(const PackageHead &head, ManifestCheck *result) {
  // A short header, too few extra bytes or another magic all mean "no manifest" and not "damaged";
  // the caller decides whether that is acceptable. Both lengths are tested before the memcmp so
  // that it stays inside the bytes read.
  if (!head.whole || head.extraLength < static_cast<int32_t>(sizeof kManifestMagic) ||
      head.extraRead < static_cast<int>(sizeof kManifestMagic) ||
      std::memcmp(head.extra, kManifestMagic, sizeof kManifestMagic) != 0) {
    return 0;
  }
  // From here on a failure means a bad manifest, not a missing one, and the result lets the caller
  // tell the two apart.
  result->hasManifest = true;
  if (head.extraLength < kManifestHeadBytes || head.extraRead < kManifestHeadBytes) {
    return Say(result, "the manifest's head is cut short by the %s",
               head.extraLength < kManifestHeadBytes ? "end of the extra header bytes"
                                                     : "end of the file");
  }
  Manifest &m = result->manifest;
  ManifestBytes bytes(head, result);
  const unsigned char *p = nullptr;
  // The return value can be ignored: the test above has already compared the head's size with both
  // limits that Take applies.
  bytes.Take(kManifestHeadBytes, &p);
  const uint32_t count = GetLe32(p + 8);
  m.flags = GetLe32(p + 12);
  if (count < 1 || count > kManifestMaxEntries) {
    return Say(result, "the manifest claims %" PRIu32 " entries (1 to %d can be)", count,
               kManifestMaxEntries);
  }
  m.count = static_cast<int>(count);
  // An unknown flag could stand for a section this code cannot measure, and then every later
  // position, such as the signature's, would be wrong.
  if ((m.flags & ~kManifestKnownFlags) != 0) {
    return Say(result, "the manifest has unknown flags 0x%08" PRIx32, m.flags);
  }
  result->signaturePresent = m.IsSigned();
  // The sections have no positions of their own; each starts where the one before it ended. The
  // order here is therefore part of the format and must match EncodeManifest: entries, block
  // table, frame table, card files, signature.
  int rc = ReadEntries(&bytes, result);
  if (rc == 1 && m.HasBlockDigests()) rc = ReadBlockTable(&bytes, result);
  if (rc == 1 && m.IsCompressed()) rc = ReadFrameTable(&bytes, result);
  if (rc == 1 && m.HasCardFiles()) rc = ReadCardFiles(&bytes, result);
  if (rc == 1 && m.IsSigned()) {
    rc = bytes.Take(kSignatureBytes, &p);
    if (rc == 1) std::memcpy(m.signature, p, kSignatureBytes);
  }
  return rc;
}

// Over the very bytes the manifest was decoded from: a card that gives other
// bytes on a second read cannot pair a foreign manifest with a good signature.
int CheckSignature(const unsigned char *bytes, const KeySet &keys, ManifestCheck *result) {
  const Manifest &m = result->manifest;
  char names[160];
  DescribeKeys(keys, names, sizeof names);
  // Set first and cleared only at the end, so that each early return below leaves the package
  // marked as foreign.
  result->foreign = true;
  if (!m.IsSigned()) {
    return Say(result, "the manifest is not signed; packages must be signed by %s", names);
  }
  // The signature is the manifest's last section, so the signed bytes are all those before it.
  const size_t length = static_cast<size_t>(m.SignedBytes());
  for (int i = 0; i < keys.count; ++i) {
    // The library returns 0 for a good signature. The keys are tried in order and the index of the
    // first match is kept for the final message.
    if (crypto_sign_verify_detached(m.signature, bytes, length, keys.keys[i].bytes) == 0) {
      result->signedBy = i;
      break;
    }
  }
  if (result->signedBy < 0) return Say(result, "the signature matches none of the keys: %s", names);
  // A keyed writer checks every block before it writes it.
  if (!m.HasBlockDigests()) {
    return Say(result, "the manifest has no block digests; packages for this device need them");
  }
  result->foreign = false;
  return 1;
}

// Every byte after the manifest, up to the end of the extra bytes, is zero:
// those the scan kept are looked at where they are, the rest read here.
int CheckPadding(FILE *f, const PackageHead &head, int64_t recordsStart, unsigned char *block,
                 ManifestCheck *result) {
  // Positions here count from the end of the package header, so kPackageHeaderBytes is added for
  // file offsets. If the manifest takes 300 bytes and the records start 500 bytes after the
  // header, bytes 300 to 499 must be zero. The signature does not cover these bytes, so this test
  // is what keeps anything from being carried in them.
  int64_t at = result->manifest.EncodedBytes();
  const int64_t end = recordsStart - kPackageHeaderBytes;
  for (; at < end && at < head.extraRead; ++at) {
    if (head.extra[at] != 0) {
      return Say(result,
                 "byte %" PRId64 " after the manifest, in the extra header bytes, is not zero",
                 kPackageHeaderBytes + at);
    }
  }
  // The stream may stand anywhere by now, so it is placed at the first byte that the scan did not
  // keep. When the kept bytes reach the end, there is nothing to read and no seek.
  if (at < end && fseeko(f, kPackageHeaderBytes + at, SEEK_SET) != 0) {
    return Say(result, "cannot reach offset %" PRId64, kPackageHeaderBytes + at);
  }
  while (at < end) {
    const size_t want = static_cast<size_t>(end - at < static_cast<int64_t>(kBlockBytes)
                                                ? end - at
                                                : static_cast<int64_t>(kBlockBytes));
    const size_t got = fread(block, 1, want, f);
    for (size_t i = 0; i < got; ++i) {
      if (block[i] != 0) {
        return Say(result,
                   "byte %" PRId64 " after the manifest, in the extra header bytes, is not zero",
                   kPackageHeaderBytes + at + static_cast<int64_t>(i));
      }
    }
    // Tested after the bytes that did arrive, so a non-zero byte is reported in preference to the
    // file's early end.
    if (got < want) {
      return Say(result, "the file ends at %" PRId64 ", inside the %" PRId32 " extra header bytes",
                 kPackageHeaderBytes + at + static_cast<int64_t>(got), head.extraLength);
    }
    at += static_cast<int64_t>(got);
  }
  return 1;
}

// The payload of entry `i` (at `payload`, where the stream stands), hashed
// as it is read: block by block with a block table (a read never crosses a
// block's end, since kBlockBytes divides the block size), else whole.
int HashPlainPayload(FILE *f, int i, unsigned char *block, ManifestCheck *result) {
  const Manifest &m = result->manifest;
  const ManifestEntry &e = m.entries[i];
  const TagText tag(e.tag);
  const int n = i + 1;
  const unsigned char *blockDigest = m.BlocksOf(i);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  int64_t left = e.size;
  int64_t blockLeft = kBlockDigestBlockBytes;
  int blockIndex = 0;
  while (left > 0) {
    // A payload of 600 KiB is read in steps of 256, 256 and 88 KiB. Stopping at blockLeft keeps
    // bytes of the next block out of the current hash.
    int64_t step = left < static_cast<int64_t>(kBlockBytes) ? left : kBlockBytes;
    if (step > blockLeft) step = blockLeft;
    const size_t want = static_cast<size_t>(step);
    const size_t read = fread(block, 1, want, f);
    crypto_hash_sha256_update(&state, block, read);
    left -= static_cast<int64_t>(read);
    blockLeft -= static_cast<int64_t>(read);
    if (read < want) {
      return Say(result,
                 "entry %d (%s): the file ends %" PRId64 " bytes into its payload of %" PRId32, n,
                 tag.text, e.size - left, e.size);
    }
    // The payload's end also closes a block, so a short last block is compared too. This must be
    // worked out before blockLeft is refilled on the next line, or a full block would go
    // unnoticed.
    const bool blockEnds = blockLeft == 0 || left == 0;
    if (blockLeft == 0) blockLeft = kBlockDigestBlockBytes;
    if (blockDigest != nullptr && blockEnds) {
      unsigned char digest[kDigestBytes];
      crypto_hash_sha256_final(&state, digest);
      const unsigned char *expected = blockDigest + kDigestBytes * blockIndex;
      if (std::memcmp(digest, expected, kDigestBytes) != 0) {
        // The HexText temporaries live until the end of the full expression, so their text is
        // still there while Say formats it.
        return Say(result, "entry %d (%s): block %d SHA-256 %s, expected %s", n, tag.text,
                   blockIndex + 1, HexText(digest, kDigestBytes).text,
                   HexText(expected, kDigestBytes).text);
      }
      // Finishing a hash uses up its state, so the next block needs a fresh one.
      crypto_hash_sha256_init(&state);
      ++blockIndex;
    }
  }
  // With a block table the entry's digest is taken over the block digests and not over the
  // payload; WalkRecords compares it. Without one, the single state has run through the whole
  // payload, and an empty payload is compared as the hash of no bytes.
  if (blockDigest != nullptr) return 1;
  unsigned char digest[kDigestBytes];
  crypto_hash_sha256_final(&state, digest);
  if (std::memcmp(digest, e.digest, kDigestBytes) != 0) {
    return Say(result, "entry %d (%s): payload SHA-256 %s, expected %s", n, tag.text,
               HexText(digest, kDigestBytes).text, HexText(e.digest, kDigestBytes).text);
  }
  return 1;
}

// Frame `k` of entry `i`, `read` of its bytes in `frame`, against its digest
// and as a frame of its block.
int CheckFrame(const Manifest &m, int i, int64_t k, const unsigned char *frame, size_t read,
               ManifestCheck *result) {
  const ManifestEntry &e = m.entries[i];
  const TagText tag(e.tag);
  const unsigned char *entry = m.FramesOf(i) + k * kFrameEntryBytes;
  const size_t length = FrameLength(entry);
  // A short read is caught before hashing, since the buffer would still hold bytes of an earlier
  // frame after those read.
  if (read < length) {
    return Say(result, "entry %d (%s): the file ends inside the frame of block %" PRId64, i + 1,
               tag.text, k + 1);
  }
  unsigned char digest[kDigestBytes];
  crypto_hash_sha256(digest, frame, length);
  const unsigned char *expected = entry + 4;
  // This digest covers the compressed bytes. The block digest covers the plain ones and can be
  // compared only after decompression, as LoadOEMInfo does.
  if (std::memcmp(digest, expected, kDigestBytes) != 0) {
    return Say(result, "entry %d (%s): block %" PRId64 " frame SHA-256 %s, expected %s", i + 1,
               tag.text, k + 1, HexText(digest, kDigestBytes).text,
               HexText(expected, kDigestBytes).text);
  }
  // The plain size the frame has to yield: a full block, or what is left for the last one. With a
  // payload of two blocks and 10 bytes, k = 2 gives 10.
  const int64_t plain =
      std::min<int64_t>(kBlockDigestBlockBytes, e.size - k * int64_t{kBlockDigestBlockBytes});
  const char *fault = FrameFault(frame, length, static_cast<size_t>(plain));
  if (fault != nullptr) {
    return Say(result, "entry %d (%s): block %" PRId64 ": %s", i + 1, tag.text, k + 1, fault);
  }
  return 1;
}

// The frames of entry `i`, where the stream stands: each read whole into
// `frame` and checked.
int HashFrames(FILE *f, int i, unsigned char *frame, ManifestCheck *result) {
  const Manifest &m = result->manifest;
  const unsigned char *frames = m.FramesOf(i);
  for (int64_t k = 0; k < BlockDigestCount(m.entries[i].size); ++k) {
    // ReadFrameTable has limited this length to kMaxFrameBytes, the size of the buffer. The frames
    // follow one another without gaps, so no seek is needed between them.
    const size_t length = FrameLength(frames + k * kFrameEntryBytes);
    const int rc = CheckFrame(m, i, k, frame, fread(frame, 1, length, f), result);
    if (rc != 1) return rc;
  }
  return 1;
}

// Where the records begin: right after the extra bytes, or, compressed, where
// the records that end the extra bytes begin (at least the manifest's end).
int RecordsStart(const PackageHead &head, ManifestCheck *result, int64_t *start) {
  const Manifest &m = result->manifest;
  *start = kPackageHeaderBytes + int64_t{head.extraLength};
  if (!m.IsCompressed()) return 1;
  int64_t records = 0;
  // Compressed records lie inside the extra bytes, at their end, so their start is found by
  // counting back. With 1000 extra bytes and records of 600 in all, heads included, they start 400
  // bytes after the header, and the manifest may take at most those 400.
  for (int i = 0; i < m.count; ++i) records += kRecordHeadBytes + m.StoredBytes(i);
  *start -= records;
  if (*start < kPackageHeaderBytes + m.EncodedBytes()) {
    return Say(result,
               "the compressed records of %" PRId64 " bytes do not fit the %" PRId32
               " extra header bytes after the manifest's %d",
               records, head.extraLength, m.EncodedBytes());
  }
  return 1;
}

// The records, one per entry, back to back from `at` to the end of the file.
// With `payloadsLater` and a block table the payloads are not read: the
// entries vouch for their block digests (and frames), and the caller checks
// the blocks it uses (CheckPayloadBlock, CheckPayloadFrame).
int WalkRecords(FILE *f, int64_t at, unsigned char *block, unsigned char *frame, bool payloadsLater,
                ManifestCheck *result) {
  const Manifest &m = result->manifest;
  // Without block digests there is nothing to check a part of a payload against later, so the
  // payload is hashed now even if the caller asked to put it off.
  const bool later = payloadsLater && m.HasBlockDigests();
  const int64_t fileEnd = later ? FileEnd(f) : -1;
  for (int i = 0; i < m.count; ++i) {
    const ManifestEntry &e = m.entries[i];
    const TagText tag(e.tag);
    const int n = i + 1;
    // Code that runs after the check, such as AdoptCompressedRecords, uses ModuleOf's result
    // without a null test and depends on this refusal.
    if (m.ModuleOf(i) == nullptr) {
      return Say(result, "entry %d: tag '%s' names no %smodule", n, tag.text,
                 m.IsCompressed() ? "compressed " : "");
    }
    unsigned char head[kRecordHeadBytes];
    const size_t got = ReadAt(f, at, head, sizeof head);
    if (got != sizeof head) {
      return Say(result,
                 "entry %d (%s): expected its record at offset %" PRId64
                 ", the file ends at %" PRId64,
                 n, tag.text, at, at + static_cast<int64_t>(got));
    }
    const int32_t version = GetSigned32(head + 4);
    const int32_t size = GetSigned32(head + 8);
    const int64_t stored = m.StoredBytes(i);
    // The record states the size stored in the file, while the entry's size is the plain one. They
    // are equal in a plain package; in a compressed one the record must give the sum of its
    // frames.
    if (std::memcmp(head, e.tag, 4) != 0 || version != e.version || size != stored) {
      const TagText found(reinterpret_cast<const char *>(head));
      return Say(result,
                 "entry %d (%s): the record at offset %" PRId64 " is tag '%s' version %" PRId32
                 " size %" PRId32 ", expected tag '%s' version %" PRId32 " size %" PRId64,
                 n, tag.text, at, found.text, version, size, tag.text, e.version, stored);
    }
    const int64_t payload = at + kRecordHeadBytes;
    // Once this holds, e.offset is the payload's real place, and the later reads by offset can use
    // it directly.
    if (payload != e.offset) {
      return Say(result, "entry %d (%s): payload at offset %" PRId64 ", expected at %" PRId32, n,
                 tag.text, payload, e.offset);
    }
    // Payloads that are not read now cannot show a short read, so the file's length is compared
    // instead. The message takes an end before the payload, or a failed FileEnd, as 0 bytes.
    if (later && (fileEnd < 0 || fileEnd < payload + stored)) {
      return Say(result,
                 "entry %d (%s): the file ends %" PRId64 " bytes into its payload of %" PRId64, n,
                 tag.text, (fileEnd < payload ? payload : fileEnd) - payload, stored);
    }
    // Both hashing functions start at the stream's position, which ReadAt left just after the
    // record's head.
    const int rc = later              ? 1
                   : m.IsCompressed() ? HashFrames(f, i, frame, result)
                                      : HashPlainPayload(f, i, block, result);
    if (rc != 1) return rc;
    const unsigned char *blockDigest = m.BlocksOf(i);
    if (blockDigest != nullptr) {
      // The entry vouches for its blocks' digests, and they for the bytes.
      unsigned char digest[kDigestBytes];
      BlockListDigest(blockDigest, BlockDigestCount(e.size), digest);
      if (std::memcmp(digest, e.digest, kDigestBytes) != 0) {
        return Say(result, "entry %d (%s): SHA-256 of its block digests %s, expected %s", n,
                   tag.text, HexText(digest, kDigestBytes).text,
                   HexText(e.digest, kDigestBytes).text);
      }
    }
    at = payload + stored;
    // The next payload would start at `at` plus a record head, and offsets are signed 32-bit
    // fields. The last entry is exempt because nothing follows it.
    if (i + 1 < m.count && at + kRecordHeadBytes > kMaxPackageBytes) {
      return Say(result, "entry %d (%s): nothing after it can be addressed with a 32-bit offset", n,
                 tag.text);
    }
  }
  // The file has to end exactly where the last payload does. A failed FileEnd gives -1, which
  // cannot equal `at`, so it is refused too.
  const int64_t end = FileEnd(f);
  if (end != at) {
    return Say(result, "%" PRId64 " bytes after the last entry's payload, which ends at %" PRId64,
               end - at, at);
  }
  return 1;
}

}  // namespace

// The manifest's length for the given sections. The block count is used twice, since the block
// table and the frame table each have one entry a block; a count whose flag is clear adds nothing.
// The arithmetic is in int and relies on counts within the manifest's limits.
int ManifestBytesFor(uint32_t flags, int count, int blocks, int cardFiles) {
  return kManifestHeadBytes + kManifestEntryBytes * count +
         ((flags & kManifestBlockDigests) ? kBlockTableHeadBytes + kDigestBytes * blocks : 0) +
         ((flags & kManifestCompressed) ? kFrameTableHeadBytes + kFrameEntryBytes * blocks : 0) +
         ((flags & kManifestCardFiles) ? kCardFileTableHeadBytes + kCardFileEntryBytes * cardFiles
                                       : 0) +
         ((flags & kManifestSigned) ? kSignatureBytes : 0);
}

void BlockListDigest(const unsigned char *blocks, int64_t count, unsigned char *digest) {
  crypto_hash_sha256(digest, blocks, static_cast<unsigned long long>(kDigestBytes * count));
}

// Built from the counts that the Read functions store, so it is right only once the whole manifest
// has been parsed or filled in.
int Manifest::EncodedBytes() const {
  return ManifestBytesFor(flags, count, blockCount, cardFileCount);
}

int Manifest::SignedBytes() const { return EncodedBytes() - (IsSigned() ? kSignatureBytes : 0); }

// The digests of all entries lie in one array in entry order, so the blocks of the entries before
// this one are skipped. With entries of 3, 1 and 2 blocks, index 2 starts at digest 4. Null means
// there is no block table, and HashPlainPayload then compares the whole payload's hash.
const unsigned char *Manifest::BlocksOf(int index) const {
  if (!HasBlockDigests() || !blockDigests) return nullptr;
  int64_t first = 0;
  for (int i = 0; i < index; ++i) first += BlockDigestCount(entries[i].size);
  return blockDigests.get() + first * kDigestBytes;
}

// The same walk as in BlocksOf, over frame entries. Null means that the payloads are plain, which
// is how StoredBytes tells the two cases apart.
const unsigned char *Manifest::FramesOf(int index) const {
  if (!IsCompressed() || !frames) return nullptr;
  int64_t first = 0;
  for (int i = 0; i < index; ++i) first += BlockDigestCount(entries[i].size);
  return frames.get() + first * kFrameEntryBytes;
}

// The bytes the payload takes in the file: the entry's size when plain, else the sum of its frame
// lengths, so that two frames of 500 and 120 bytes give 620.
int64_t Manifest::StoredBytes(int index) const {
  const unsigned char *table = FramesOf(index);
  if (table == nullptr) return entries[index].size;
  int64_t bytes = 0;
  for (int64_t k = 0; k < BlockDigestCount(entries[index].size); ++k) {
    bytes += FrameLength(table + k * kFrameEntryBytes);
  }
  return bytes;
}

const ModuleInfo *Manifest::ModuleOf(int index) const {
  return IsCompressed() ? MatchCompressedTag(entries[index].tag) : MatchTag(entries[index].tag);
}

// The pointer leads into this manifest and lasts no longer than it does. Names are compared byte
// by byte, so case matters.
const CardFileEntry *Manifest::CardFile(const char *name) const {
  for (int i = 0; HasCardFiles() && i < cardFileCount; ++i) {
    if (std::strcmp(cardFiles[i].name, name) == 0) return &cardFiles[i];
  }
  return nullptr;
}

// Hashes from the stream's current position, not from the file's start, and leaves the stream at
// the end.
bool Sha256OfStream(FILE *file, unsigned char digest[kDigestBytes]) {
  if (sodium_init() < 0) return false;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockBytes]);
  if (!block) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  size_t got;
  while ((got = fread(block.get(), 1, kBlockBytes, file)) > 0) {
    crypto_hash_sha256_update(&state, block.get(), got);
  }
  // fread returns 0 both at the end and on an error; without this test a failed read would pass as
  // the digest of a shorter file. On failure `digest` is left unwritten.
  if (ferror(file)) return false;
  crypto_hash_sha256_final(&state, digest);
  return true;
}

bool Sha256OfBytes(const unsigned char *bytes, size_t size, unsigned char digest[kDigestBytes]) {
  if (sodium_init() < 0) return false;
  crypto_hash_sha256(digest, bytes, static_cast<unsigned long long>(size));
  return true;
}

// A name without a NUL inside the field gets the full field length and is refused before the
// strcmp calls, which need one. "a/b" and ".." are refused, "a..b" is accepted.
bool IsManifestCardFileName(const char *name) {
  const size_t length = strnlen(name, kCardFileNameBytes);
  return length > 0 && length < kCardFileNameBytes && std::memchr(name, '/', length) == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

HexText::HexText(const unsigned char *bytes, size_t count) {
  // Each byte takes two characters, and sodium_bin2hex aborts the program when the buffer is too
  // small, so the count is cut to a digest's length.
  sodium_bin2hex(text, sizeof text, bytes, count < kDigestBytes ? count : kDigestBytes);
}

void KeyFingerprint(const PublicKey &key, char out[17]) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.bytes, sizeof key.bytes);
  // The first 8 bytes of the key's SHA-256 give 16 hex digits, and the NUL makes 17.
  std::memcpy(out, HexText(digest, 8).text, 17);
}

// The caller provides at least EncodedBytes() bytes at `out`. The counts must agree with the
// tables, because they decide how much is copied from each.
void EncodeManifest(const Manifest &m, unsigned char *out) {
  std::memcpy(out, kManifestMagic, sizeof kManifestMagic);
  PutLe32(out + 8, static_cast<uint32_t>(m.count));
  PutLe32(out + 12, m.flags);
  unsigned char *p = out + kManifestHeadBytes;
  for (int i = 0; i < m.count; ++i, p += kManifestEntryBytes) {
    const ManifestEntry &e = m.entries[i];
    std::memcpy(p, e.tag, 4);
    PutLe32(p + 4, static_cast<uint32_t>(e.version));
    PutLe32(p + 8, static_cast<uint32_t>(e.size));
    PutLe32(p + 12, static_cast<uint32_t>(e.offset));
    std::memcpy(p + 16, e.digest, kDigestBytes);
  }
  if (m.HasBlockDigests()) {
    PutLe32(p, static_cast<uint32_t>(kBlockDigestBlockBytes));
    PutLe32(p + 4, static_cast<uint32_t>(m.blockCount));
    p += kBlockTableHeadBytes;
    // The test keeps memcpy from being given a null table when there are no blocks.
    if (m.blockCount > 0) std::memcpy(p, m.blockDigests.get(), kDigestBytes * m.blockCount);
    p += kDigestBytes * m.blockCount;
  }
  if (m.IsCompressed()) {
    PutLe32(p, static_cast<uint32_t>(m.blockCount));
    p += kFrameTableHeadBytes;
    if (m.blockCount > 0) std::memcpy(p, m.frames.get(), kFrameEntryBytes * m.blockCount);
    p += kFrameEntryBytes * m.blockCount;
  }
  if (m.HasCardFiles()) {
    PutLe32(p, static_cast<uint32_t>(m.cardFileCount));
    p += kCardFileTableHeadBytes;
    for (int i = 0; i < m.cardFileCount; ++i, p += kCardFileEntryBytes) {
      std::memcpy(p, m.cardFiles[i].name, kCardFileNameBytes);
      std::memcpy(p + kCardFileNameBytes, m.cardFiles[i].digest, kDigestBytes);
    }
  }
  // Copied as it stands, not computed here. It comes last so that the bytes it signs are one
  // unbroken run from the start.
  if (m.IsSigned()) std::memcpy(p, m.signature, kSignatureBytes);
}

int CheckPackageManifest(FILE *package, const KeySet &keys, ManifestCheck *result) {
  unsigned char header[kPackageHeaderBytes];
  PackageHead head;
  head.whole = ReadAt(package, 0, header, sizeof header) == sizeof header;
  head.extraLength = head.whole ? GetSigned32(header + kPackageHeaderDataBytes) : 0;
  // A negative length keeps nothing and a very long one is cut to the limit. The declared length
  // itself stays in head.extraLength, so later checks still see it.
  const int keep = head.extraLength < 0                        ? 0
                   : head.extraLength > kPackageHeadExtraBytes ? kPackageHeadExtraBytes
                                                               : head.extraLength;
  std::unique_ptr<unsigned char[]> extra(new (std::nothrow) unsigned char[keep > 0 ? keep : 1]);
  if (!extra) {
    *result = ManifestCheck();
    snprintf(result->message, sizeof result->message, "no memory for the manifest");
    return kErrNoMemory;
  }
  head.extra = extra.get();
  // Continues from where reading the header left the stream. After a short header `keep` is 0 and
  // nothing is read. The head only points at `extra`, which therefore has to live until the check
  // below returns.
  head.extraRead =
      keep > 0 ? static_cast<int>(fread(extra.get(), 1, static_cast<size_t>(keep), package)) : 0;
  return CheckPackageManifest(package, head, keys, result);
}

int CheckPackageManifest(FILE *package, const PackageHead &head, const KeySet &keys,
                         ManifestCheck *result, bool payloadsLater) {
  *result = ManifestCheck();
  // Picks the library's implementations and makes its functions safe to use;
  // once is enough, later calls return at once.
  if (sodium_init() < 0) {
    snprintf(result->message, sizeof result->message, "the crypto library cannot be initialised");
    return kErrNoMemory;
  }
  // Tested before parsing, so that a lack of memory is reported as such and not as a missing
  // manifest.
  if (!head.kept) {
    snprintf(result->message, sizeof result->message, "no memory for the manifest's bytes");
    return kErrNoMemory;
  }
  const int read = ParseManifest(head, result);
  if (read < 0) return read;
  if (read == 0) {
    // Without keys a package may lack a manifest, and 0 says so; with keys the same package is
    // refused as foreign.
    if (keys.count == 0) {
      snprintf(result->message, sizeof result->message, "no manifest");
      return 0;
    }
    char names[160];
    DescribeKeys(keys, names, sizeof names);
    result->foreign = true;
    return Say(result, "the package has no manifest; packages must be signed by %s", names);
  }
  // Done before any record is read, so a package signed by someone else is refused without hashing
  // its payloads.
  if (keys.count > 0) {
    const int signature = CheckSignature(head.extra, keys, result);
    if (signature < 0) return signature;
  }

  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockBytes]);
  if (!block) {
    snprintf(result->message, sizeof result->message, "no memory for a block of %zu bytes",
             kBlockBytes);
    return kErrNoMemory;
  }
  const Manifest &m = result->manifest;
  std::unique_ptr<unsigned char[]> frame;
  if (m.IsCompressed()) {
    frame.reset(new (std::nothrow) unsigned char[kMaxFrameBytes]);
    if (!frame) {
      snprintf(result->message, sizeof result->message, "no memory for a frame of %d bytes",
               kMaxFrameBytes);
      return kErrNoMemory;
    }
  }
  int64_t start = 0;
  // The start found here is both the end of the zero bytes and the place of the first record, so
  // it has to come before the other two steps.
  int rc = RecordsStart(head, result, &start);
  if (rc == 1) rc = CheckPadding(package, head, start, block.get(), result);
  if (rc == 1) rc = WalkRecords(package, start, block.get(), frame.get(), payloadsLater, result);
  if (rc < 0) return rc;

  // Stays empty unless a key matched, so the last %s then adds nothing. A single plain unsigned
  // record gives "1 record, digests match, not signed".
  char fingerprint[17] = {};
  if (result->signedBy >= 0) KeyFingerprint(keys.keys[result->signedBy], fingerprint);
  snprintf(result->message, sizeof result->message, "%d %srecord%s, digests match%s%s", m.count,
           m.IsCompressed() ? "compressed " : "", m.count == 1 ? "" : "s",
           result->signedBy >= 0 ? ", signed by key "
           : m.IsSigned()        ? ", signature not checked (no keys)"
                                 : ", not signed",
           fingerprint);
  return 1;
}

// Reads one block again and leaves the checked bytes in `buffer`, so the caller can use those very
// bytes. The manifest must have passed the check and have a block table, since BlocksOf is used
// without a null test; the payloads must be plain, and `buffer` must hold a whole block.
int CheckPayloadBlock(FILE *package, const Manifest &manifest, int index, int64_t block,
                      unsigned char *buffer, ManifestCheck *result) {
  const ManifestEntry &e = manifest.entries[index];
  const TagText tag(e.tag);
  const int64_t at = static_cast<int64_t>(block) * kBlockDigestBlockBytes;
  const int64_t left = e.size - at;
  const size_t want =
      static_cast<size_t>(left < kBlockDigestBlockBytes ? left : kBlockDigestBlockBytes);
  const size_t got = ReadAt(package, e.offset + at, buffer, want);
  if (got < want) {
    return Say(result,
               "entry %d (%s): the file ends %" PRId64 " bytes into its payload of %" PRId32,
               index + 1, tag.text, at + static_cast<int64_t>(got), e.size);
  }
  unsigned char digest[kDigestBytes];
  crypto_hash_sha256(digest, buffer, want);
  const unsigned char *expected = manifest.BlocksOf(index) + kDigestBytes * block;
  if (std::memcmp(digest, expected, kDigestBytes) != 0) {
    return Say(result, "entry %d (%s): block %d SHA-256 %s, expected %s", index + 1, tag.text,
               static_cast<int>(block) + 1, HexText(digest, kDigestBytes).text,
               HexText(expected, kDigestBytes).text);
  }
  return 1;
}

// Frames differ in length, so the caller passes the file offset: the payload's offset plus the
// lengths of the frames before this one. A failed seek reads 0 bytes and is reported by CheckFrame
// as the file's end.
int CheckPayloadFrame(FILE *package, const Manifest &manifest, int index, int64_t block,
                      int64_t offset, unsigned char *frame, ManifestCheck *result) {
  const size_t length = FrameLength(manifest.FramesOf(index) + block * kFrameEntryBytes);
  // Tested again before the read, because the length decides how much is written into the caller's
  // buffer.
  if (length > static_cast<size_t>(kMaxFrameBytes)) {
    const TagText tag(manifest.entries[index].tag);
    return Say(result, "entry %d (%s): block %" PRId64 ": a frame longer than its bound", index + 1,
               tag.text, block + 1);
  }
  return CheckFrame(manifest, index, block, frame, ReadAt(package, offset, frame, length), result);
}
