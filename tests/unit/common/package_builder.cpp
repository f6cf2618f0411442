#include "tests/unit/common/package_builder.h"

#include <sodium.h>

#include <cstring>

std::string TestLe32(int32_t value) {
  std::string bytes(4, '\0');
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  return bytes;
}

namespace {

void Keys(unsigned char seedByte, unsigned char *pk, unsigned char *sk) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memset(seed, seedByte, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
}

}  // namespace

PublicKey TestPublicKey(unsigned char seed) {
  PublicKey key;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys(seed, key.bytes, sk);
  return key;
}

int ManifestBytes(int count, bool isSigned) {
  return kManifestHeadBytes + kManifestEntryBytes * count + (isSigned ? kSignatureBytes : 0);
}

int64_t RecordAt(const std::vector<TestRecord> &records, int index, int extraLength) {
  int64_t at = 40 + extraLength;
  for (int i = 0; i < index; ++i) at += 12 + static_cast<int64_t>(records[i].payload.size());
  return at;
}

std::string BuildPackage(const std::vector<TestRecord> &records,
                         const TestPackageOptions &options) {
  const bool withManifest = options.manifest != ManifestKind::kNone;
  const bool isSigned = options.manifest == ManifestKind::kSigned;
  const int extraLength =
      withManifest ? ManifestBytes(static_cast<int>(records.size()), isSigned) + options.padding
                   : options.padding;

  std::string body;
  Manifest m;
  m.count = static_cast<int>(records.size());
  m.flags = isSigned ? kManifestSigned : 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const TestRecord &r = records[i];
    std::string tag = r.tag;
    tag.resize(4, '\0');
    const int64_t at = RecordAt(records, static_cast<int>(i), extraLength);
    body +=
        tag + TestLe32(r.version) + TestLe32(static_cast<int32_t>(r.payload.size())) + r.payload;
    if (i < static_cast<size_t>(kManifestMaxEntries)) {
      ManifestEntry &e = m.entries[i];
      std::memcpy(e.tag, tag.data(), 4);
      e.version = r.version;
      e.size = static_cast<int32_t>(r.payload.size());
      e.offset = static_cast<int32_t>(at + 12);
      crypto_hash_sha256(e.digest, reinterpret_cast<const unsigned char *>(r.payload.data()),
                         r.payload.size());
    }
  }

  std::string extra(static_cast<size_t>(extraLength), '\0');
  if (withManifest) {
    unsigned char encoded[kManifestMaxBytes] = {};
    if (isSigned) {
      unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
      Keys(options.seed, pk, sk);
      EncodeManifest(m, encoded);
      crypto_sign_detached(m.signature, nullptr, encoded, static_cast<size_t>(m.SignedBytes()), sk);
    }
    EncodeManifest(m, encoded);
    std::memcpy(&extra[0], encoded, static_cast<size_t>(m.EncodedBytes()));
  }
  return std::string(36, '\0') + TestLe32(extraLength) + extra + body;
}
