#include "package/manifest.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "base/le.h"
#include "base/package_format.h"
#include "storage/modules.h"

namespace {

// Payloads are hashed this much at a time: large enough that the check costs
// about what the hash does, small enough for the device.
constexpr size_t kBlockBytes = 256 * 1024;

// The signed 32-bit fields of the manifest and the records.
int32_t GetSigned32(const unsigned char *p) { return static_cast<int32_t>(GetLe32(p)); }

size_t ReadAt(FILE *f, int64_t at, void *buffer, size_t count) {
  if (fseeko(f, at, SEEK_SET) != 0) return 0;
  return fread(buffer, 1, count, f);
}

int64_t FileEnd(FILE *f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return ftello(f);
}

// A tag field as text: up to its first NUL, other unprintable bytes as \xNN.
struct TagText {
  explicit TagText(const char *tag) {
    char *out = text;
    for (int i = 0; i < 4 && tag[i] != '\0'; ++i) {
      const unsigned char c = static_cast<unsigned char>(tag[i]);
      if (c >= 0x20 && c < 0x7F) {
        *out++ = static_cast<char>(c);
      } else {
        out += snprintf(out, 5, "\\x%02X", c);
      }
    }
    *out = '\0';
  }
  char text[17];
};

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
  for (int i = 0; i < keys.count && used > 0 && static_cast<size_t>(used) < room; ++i) {
    KeyFingerprint(keys.keys[i], fingerprint);
    used +=
        snprintf(out + used, room - static_cast<size_t>(used), "%s%s", i ? ", " : "", fingerprint);
  }
  if (used > 0 && static_cast<size_t>(used) < room) snprintf(out + used, room - used, ")");
}

void DecodeEntry(const unsigned char *p, ManifestEntry *e) {
  std::memcpy(e->tag, p, 4);
  e->version = GetSigned32(p + 4);
  e->size = GetSigned32(p + 8);
  e->offset = GetSigned32(p + 12);
  std::memcpy(e->digest, p + 16, kDigestBytes);
}

// Reads the manifest at the start of the extra bytes into `bytes` (room for
// kManifestMaxBytes), and decodes it from there. 1 when there is one and it
// is well formed, 0 when there is none, else damaged.
int ReadManifest(FILE *f, ManifestCheck *result, int32_t *extraLength, unsigned char *bytes) {
  unsigned char header[kPackageHeaderBytes];
  if (ReadAt(f, 0, header, sizeof header) != sizeof header) return 0;
  *extraLength = GetSigned32(header + kPackageHeaderDataBytes);
  if (*extraLength < static_cast<int32_t>(sizeof kManifestMagic)) return 0;
  unsigned char head[kManifestHeadBytes] = {};
  const size_t got = ReadAt(f, kPackageHeaderBytes, head, sizeof head);
  if (got < sizeof kManifestMagic ||
      std::memcmp(head, kManifestMagic, sizeof kManifestMagic) != 0) {
    return 0;
  }
  result->hasManifest = true;
  if (got < sizeof head || *extraLength < kManifestHeadBytes) {
    return Say(result, "the manifest's head is cut short by the %s",
               got < sizeof head ? "end of the file" : "end of the extra header bytes");
  }
  Manifest &m = result->manifest;
  const uint32_t count = GetLe32(head + 8);
  m.flags = GetLe32(head + 12);
  if (count < 1 || count > kManifestMaxEntries) {
    return Say(result, "the manifest claims %" PRIu32 " entries (1 to %d can be)", count,
               kManifestMaxEntries);
  }
  m.count = static_cast<int>(count);
  if ((m.flags & ~kManifestSigned) != 0) {
    return Say(result, "the manifest has unknown flags 0x%08" PRIx32, m.flags);
  }
  result->signaturePresent = m.IsSigned();
  const int length = m.EncodedBytes();
  if (length > *extraLength) {
    return Say(result,
               "the manifest of %d entries needs %d bytes, the extra header bytes are %" PRId32,
               m.count, length, *extraLength);
  }
  if (ReadAt(f, kPackageHeaderBytes, bytes, static_cast<size_t>(length)) !=
      static_cast<size_t>(length)) {
    return Say(result, "the file ends inside the manifest");
  }
  // The head read first decides only how much to read: the entries come
  // from these bytes, as does what the signature covers.
  if (std::memcmp(bytes, head, sizeof head) != 0) {
    return Say(result, "the manifest's head reads differently the second time");
  }
  for (int i = 0; i < m.count; ++i) {
    DecodeEntry(bytes + kManifestHeadBytes + kManifestEntryBytes * i, &m.entries[i]);
  }
  if (m.IsSigned()) std::memcpy(m.signature, bytes + m.SignedBytes(), kSignatureBytes);
  return 1;
}

// Over the very bytes the entries were decoded from: a card that gives other
// bytes on a second read cannot pair a foreign manifest with a good signature.
int CheckSignature(const unsigned char *bytes, const KeySet &keys, ManifestCheck *result) {
  const Manifest &m = result->manifest;
  char names[160];
  DescribeKeys(keys, names, sizeof names);
  result->foreign = true;
  if (!m.IsSigned()) {
    return Say(result, "the manifest is not signed; packages must be signed by %s", names);
  }
  const size_t length = static_cast<size_t>(m.SignedBytes());
  for (int i = 0; i < keys.count; ++i) {
    if (crypto_sign_verify_detached(m.signature, bytes, length, keys.keys[i].bytes) == 0) {
      result->signedBy = i;
      result->foreign = false;
      return 1;
    }
  }
  return Say(result, "the signature matches none of the keys: %s", names);
}

// Every byte after the manifest, up to the end of the extra bytes, is zero.
int CheckPadding(FILE *f, int32_t extraLength, unsigned char *block, ManifestCheck *result) {
  int64_t at = kPackageHeaderBytes + result->manifest.EncodedBytes();
  const int64_t end = kPackageHeaderBytes + extraLength;
  if (fseeko(f, at, SEEK_SET) != 0) return Say(result, "cannot reach offset %" PRId64, at);
  while (at < end) {
    const size_t want = static_cast<size_t>(end - at < static_cast<int64_t>(kBlockBytes)
                                                ? end - at
                                                : static_cast<int64_t>(kBlockBytes));
    const size_t got = fread(block, 1, want, f);
    for (size_t i = 0; i < got; ++i) {
      if (block[i] != 0) {
        return Say(result,
                   "byte %" PRId64 " after the manifest, in the extra header bytes, is not zero",
                   at + static_cast<int64_t>(i));
      }
    }
    if (got < want) {
      return Say(result, "the file ends at %" PRId64 ", inside the %" PRId32 " extra header bytes",
                 at + static_cast<int64_t>(got), extraLength);
    }
    at += static_cast<int64_t>(got);
  }
  return 1;
}

// The records, one per entry, back to back to the end of the file.
int WalkRecords(FILE *f, int32_t extraLength, unsigned char *block, ManifestCheck *result) {
  const Manifest &m = result->manifest;
  int64_t at = kPackageHeaderBytes + extraLength;
  for (int i = 0; i < m.count; ++i) {
    const ManifestEntry &e = m.entries[i];
    const TagText tag(e.tag);
    const int n = i + 1;
    if (MatchTag(e.tag) == nullptr) {
      return Say(result, "entry %d: tag '%s' names no module", n, tag.text);
    }
    if (e.size < 0)
      return Say(result, "entry %d (%s): negative size %" PRId32, n, tag.text, e.size);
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
    if (std::memcmp(head, e.tag, 4) != 0 || version != e.version || size != e.size) {
      const TagText found(reinterpret_cast<const char *>(head));
      return Say(result,
                 "entry %d (%s): the record at offset %" PRId64 " is tag '%s' version %" PRId32
                 " size %" PRId32 ", expected tag '%s' version %" PRId32 " size %" PRId32,
                 n, tag.text, at, found.text, version, size, tag.text, e.version, e.size);
    }
    const int64_t payload = at + kRecordHeadBytes;
    if (payload != e.offset) {
      return Say(result, "entry %d (%s): payload at offset %" PRId64 ", expected at %" PRId32, n,
                 tag.text, payload, e.offset);
    }
    // The payload, hashed as it is read.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    int64_t left = e.size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(
          left < static_cast<int64_t>(kBlockBytes) ? left : static_cast<int64_t>(kBlockBytes));
      const size_t read = fread(block, 1, want, f);
      crypto_hash_sha256_update(&state, block, read);
      left -= static_cast<int64_t>(read);
      if (read < want) {
        return Say(result,
                   "entry %d (%s): the file ends %" PRId64 " bytes into its payload of %" PRId32, n,
                   tag.text, e.size - left, e.size);
      }
    }
    unsigned char digest[kDigestBytes];
    crypto_hash_sha256_final(&state, digest);
    if (std::memcmp(digest, e.digest, kDigestBytes) != 0) {
      return Say(result, "entry %d (%s): payload SHA-256 %s, expected %s", n, tag.text,
                 HexText(digest, kDigestBytes).text, HexText(e.digest, kDigestBytes).text);
    }
    at = payload + e.size;
    if (i + 1 < m.count && at + kRecordHeadBytes > kMaxPackageBytes) {
      return Say(result, "entry %d (%s): nothing after it can be addressed with a 32-bit offset", n,
                 tag.text);
    }
  }
  const int64_t end = FileEnd(f);
  if (end != at) {
    return Say(result, "%" PRId64 " bytes after the last entry's payload, which ends at %" PRId64,
               end - at, at);
  }
  return 1;
}

}  // namespace

int Manifest::EncodedBytes() const { return SignedBytes() + (IsSigned() ? kSignatureBytes : 0); }

HexText::HexText(const unsigned char *bytes, size_t count) {
  sodium_bin2hex(text, sizeof text, bytes, count < kDigestBytes ? count : kDigestBytes);
}

void KeyFingerprint(const PublicKey &key, char out[17]) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.bytes, sizeof key.bytes);
  std::memcpy(out, HexText(digest, 8).text, 17);
}

void EncodeManifest(const Manifest &m, unsigned char *out) {
  std::memcpy(out, kManifestMagic, sizeof kManifestMagic);
  PutLe32(out + 8, static_cast<uint32_t>(m.count));
  PutLe32(out + 12, m.flags);
  for (int i = 0; i < m.count; ++i) {
    const ManifestEntry &e = m.entries[i];
    unsigned char *p = out + kManifestHeadBytes + kManifestEntryBytes * i;
    std::memcpy(p, e.tag, 4);
    PutLe32(p + 4, static_cast<uint32_t>(e.version));
    PutLe32(p + 8, static_cast<uint32_t>(e.size));
    PutLe32(p + 12, static_cast<uint32_t>(e.offset));
    std::memcpy(p + 16, e.digest, kDigestBytes);
  }
  if (m.IsSigned()) std::memcpy(out + m.SignedBytes(), m.signature, kSignatureBytes);
}

int CheckPackageManifest(FILE *package, const KeySet &keys, ManifestCheck *result) {
  *result = ManifestCheck();
  // Picks the library's implementations and makes its functions safe to use;
  // once is enough, later calls return at once.
  if (sodium_init() < 0) {
    snprintf(result->message, sizeof result->message, "the crypto library cannot be initialised");
    return kErrNoMemory;
  }
  int32_t extraLength = 0;
  unsigned char bytes[kManifestMaxBytes];
  const int read = ReadManifest(package, result, &extraLength, bytes);
  if (read < 0) return read;
  if (read == 0) {
    if (keys.count == 0) {
      snprintf(result->message, sizeof result->message, "no manifest");
      return 0;
    }
    char names[160];
    DescribeKeys(keys, names, sizeof names);
    result->foreign = true;
    return Say(result, "the package has no manifest; packages must be signed by %s", names);
  }
  if (keys.count > 0) {
    const int signature = CheckSignature(bytes, keys, result);
    if (signature < 0) return signature;
  }

  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockBytes]);
  if (!block) {
    snprintf(result->message, sizeof result->message, "no memory for a block of %zu bytes",
             kBlockBytes);
    return kErrNoMemory;
  }
  int rc = CheckPadding(package, extraLength, block.get(), result);
  if (rc == 1) rc = WalkRecords(package, extraLength, block.get(), result);
  if (rc < 0) return rc;

  const Manifest &m = result->manifest;
  char fingerprint[17] = {};
  if (result->signedBy >= 0) KeyFingerprint(keys.keys[result->signedBy], fingerprint);
  snprintf(result->message, sizeof result->message, "%d record%s, digests match%s%s", m.count,
           m.count == 1 ? "" : "s",
           result->signedBy >= 0 ? ", signed by key "
           : m.IsSigned()        ? ", signature not checked (no keys)"
                                 : ", not signed",
           fingerprint);
  return 1;
}
