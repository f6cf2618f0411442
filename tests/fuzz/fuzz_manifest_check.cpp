// libFuzzer target: the package check (CheckPackageManifest) over any bytes,
// without keys and with one key.
//
// The input is served as a stream that behaves like a file on disk. Besides
// the sanitizers' own checks, the target traps when a package passes that
// is not what a pass promises: the manifest's entries back to back from the
// end of the extra bytes to the end of the file, each block of each payload
// with its digest when there is a block table, card-file names that are
// plain and unique, and with a key a block table and a signature by it.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "package/manifest.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;
using fuzz::Check;

// The public key of tests/keys/test-a.pub, which signs the seed corpus.
const PublicKey kTestKey = {{0x08, 0x66, 0x03, 0xc0, 0x0b, 0xa9, 0xbc, 0xb1, 0x19, 0xa2, 0xdb,
                             0x10, 0xa8, 0x37, 0xbd, 0x91, 0x9b, 0x4c, 0x07, 0xdb, 0xe7, 0xac,
                             0x7d, 0xb8, 0x91, 0xb5, 0x11, 0xd0, 0x4a, 0xf6, 0x30, 0x4e}};

int32_t Le32(const uint8_t *p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

void CheckOnce(const uint8_t *data, size_t size, const KeySet &keys) {
  Bytes bytes{data, size, 0};
  FILE *package = fuzz::OpenBytes(&bytes);
  if (package == nullptr) return;
  ManifestCheck *check = new ManifestCheck;
  const int rc = CheckPackageManifest(package, keys, check);
  fclose(package);

  Check(rc == 1 || rc == 0 || rc == kErrPackageDamaged);
  Check(memchr(check->message, '\0', sizeof check->message) != nullptr);
  Check(check->message[0] != '\0');
  Check(rc != 0 || (!check->hasManifest && keys.count == 0));
  if (rc == 1) {
    const Manifest &m = check->manifest;
    Check(check->hasManifest && m.count >= 1 && m.count <= kManifestMaxEntries);
    Check(keys.count == 0 || (check->signedBy >= 0 && m.IsSigned() && m.HasBlockDigests()));
    Check(m.EncodedBytes() <= Le32(data + 36));
    int64_t blocks = 0;
    for (int i = 0; i < m.count; ++i) blocks += BlockDigestCount(m.entries[i].size);
    Check(!m.HasBlockDigests() || (m.blockCount == blocks && m.blockDigests != nullptr));
    for (int i = 0; m.HasCardFiles() && i < m.cardFileCount; ++i) {
      Check(IsManifestCardFileName(m.cardFiles[i].name));
      Check(m.CardFile(m.cardFiles[i].name) == &m.cardFiles[i]);
    }
    Check(m.HasCardFiles() == (m.cardFileCount >= 1 && m.cardFileCount <= kManifestMaxCardFiles));
    // The records lie back to back from the end of the extra bytes to the
    // end of the file, each as its entry says (compressed ones end the extra
    // bytes instead: fuzz_compressed holds them to their promise).
    int64_t at = 40 + static_cast<int64_t>(Le32(data + 36));
    if (m.IsCompressed()) at = static_cast<int64_t>(size);
    for (int i = 0; i < m.count && !m.IsCompressed(); ++i) {
      const ManifestEntry &e = m.entries[i];
      Check(at + 12 <= static_cast<int64_t>(size));
      Check(memcmp(data + at, e.tag, 4) == 0 && Le32(data + at + 4) == e.version &&
            Le32(data + at + 8) == e.size && e.offset == at + 12 && e.size >= 0);
      Check(at + 12 + e.size <= static_cast<int64_t>(size));
      const unsigned char *digests = m.BlocksOf(i);
      // With a block table the entry's digest is its block digests', else
      // the payload's.
      crypto_hash_sha256_state list;
      crypto_hash_sha256_init(&list);
      for (int64_t b = 0; digests != nullptr && b < BlockDigestCount(e.size); ++b) {
        const int64_t from = at + 12 + b * kBlockDigestBlockBytes;
        const int64_t end = at + 12 + e.size;
        const int64_t n = end - from < kBlockDigestBlockBytes ? end - from : kBlockDigestBlockBytes;
        unsigned char digest[kDigestBytes];
        crypto_hash_sha256(digest, data + from, static_cast<size_t>(n));
        Check(memcmp(digest, digests + b * kDigestBytes, kDigestBytes) == 0);
        crypto_hash_sha256_update(&list, digest, kDigestBytes);
      }
      unsigned char entryDigest[kDigestBytes];
      if (digests != nullptr) {
        crypto_hash_sha256_final(&list, entryDigest);
      } else {
        crypto_hash_sha256(entryDigest, data + at + 12, static_cast<size_t>(e.size));
      }
      Check(memcmp(entryDigest, e.digest, kDigestBytes) == 0);
      at += 12 + e.size;
    }
    Check(at == static_cast<int64_t>(size));
  }
  delete check;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CheckOnce(data, size, {nullptr, 0});
  CheckOnce(data, size, {&kTestKey, 1});
  return 0;
}
