/*
 * Builds whole update packages in memory and derives the test keys from one seed byte. A package
 * is 36 zero bytes, a 4-byte extraLength, that many extra bytes and, in the plain form, the
 * records after them; the compressed form keeps its records at the end of the extra bytes. Both
 * builders work out the manifest's size first, because record offsets depend on it, then fill a
 * Manifest and encode it. A signed one is encoded twice, since the signature covers encoded bytes.
 */
#include "tests/unit/common/package_builder.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "storage/modules.h"

// The shifts work on an unsigned copy, so negative values come out in two's complement: -2 gives
// FE FF FF FF, and 258 gives 02 01 00 00.
std::string TestLe32(int32_t value) {
  std::string bytes(4, '\0');
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  return bytes;
}

namespace {

// The pair depends on seedByte alone, so TestPublicKey matches what a builder signed with the same
// seed, with no key kept between them.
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

// Holds only for a manifest without a block table or card files; the overload that takes the
// options counts those too.
int ManifestBytes(int count, bool isSigned) {
  return kManifestHeadBytes + kManifestEntryBytes * count + (isSigned ? kSignatureBytes : 0);
}

TestPackageOptions KeyedOptions(unsigned char seed) {
  TestPackageOptions options;
  options.manifest = ManifestKind::kSigned;
  options.seed = seed;
  options.blockDigests = true;
  return options;
}

namespace {

uint32_t FlagsOf(const TestPackageOptions &options) {
  return (options.manifest == ManifestKind::kSigned ? kManifestSigned : 0) |
         (options.blockDigests ? kManifestBlockDigests : 0) |
         (options.cardFiles.empty() ? 0 : kManifestCardFiles);
}

// Counts payload by payload, because a block never spans two records.
int BlocksOf(const std::vector<TestRecord> &records) {
  int64_t blocks = 0;
  for (const TestRecord &r : records)
    blocks += BlockDigestCount(static_cast<int64_t>(r.payload.size()));
  return static_cast<int>(blocks);
}

}  // namespace

int ManifestBytes(const std::vector<TestRecord> &records, const TestPackageOptions &options) {
  return ManifestBytesFor(FlagsOf(options), static_cast<int>(records.size()), BlocksOf(records),
                          static_cast<int>(options.cardFiles.size()));
}

// Gives the start of the record's 12-byte header, not of its payload. With extraLength 0 and
// payloads of 5 and 7 bytes, record 0 is at 40 and record 1 at 40 + 12 + 5 = 57, its payload at
// 69. An index equal to the record count gives the package's length.
int64_t RecordAt(const std::vector<TestRecord> &records, int index, int extraLength) {
  int64_t at = 40 + extraLength;
  for (int i = 0; i < index; ++i) at += 12 + static_cast<int64_t>(records[i].payload.size());
  return at;
}

std::string BuildPackage(const std::vector<TestRecord> &records,
                         const TestPackageOptions &options) {
  const bool withManifest = options.manifest != ManifestKind::kNone;
  const bool isSigned = options.manifest == ManifestKind::kSigned;
  // Needed before the loop, because entries hold offsets from the start of the file. Padding
  // counts even without a manifest; the extra bytes are then all zero.
  const int extraLength =
      withManifest ? ManifestBytes(records, options) + options.padding : options.padding;

  std::string body;
  Manifest m;
  m.count = static_cast<int>(records.size());
  m.flags = FlagsOf(options);
  std::string blocks;
  for (size_t i = 0; i < records.size(); ++i) {
    const TestRecord &r = records[i];
    std::string tag = r.tag;
    // Pads a short tag and also cuts a long one, so the record header stays 12 bytes.
    tag.resize(4, '\0');
    const int64_t at = RecordAt(records, static_cast<int>(i), extraLength);
    body +=
        tag + TestLe32(r.version) + TestLe32(static_cast<int32_t>(r.payload.size())) + r.payload;
    // Records past the limit still go into the body and into m.count, but get no entry.
    if (i < static_cast<size_t>(kManifestMaxEntries)) {
      ManifestEntry &e = m.entries[i];
      std::memcpy(e.tag, tag.data(), 4);
      e.version = r.version;
      e.size = static_cast<int32_t>(r.payload.size());
      e.offset = static_cast<int32_t>(at + 12);
    }
    std::string own;  // this payload's block digests
    // The last block may be short: a payload of two blocks and one byte gives three digests, the
    // third over that single byte. An empty payload gives none, and its entry's digest is then the
    // SHA-256 of no bytes.
    for (size_t at = 0; at < r.payload.size(); at += kBlockDigestBlockBytes) {
      unsigned char d[kDigestBytes];
      const size_t n = std::min(r.payload.size() - at, static_cast<size_t>(kBlockDigestBlockBytes));
      crypto_hash_sha256(d, reinterpret_cast<const unsigned char *>(r.payload.data()) + at, n);
      own.append(reinterpret_cast<const char *>(d), kDigestBytes);
    }
    blocks += own;
    // With a block table the entry vouches for its block digests.
    const std::string &vouched = options.blockDigests ? own : r.payload;
    if (i < static_cast<size_t>(kManifestMaxEntries)) {
      crypto_hash_sha256(m.entries[i].digest,
                         reinterpret_cast<const unsigned char *>(vouched.data()), vouched.size());
    }
  }
  if (options.blockDigests) {
    m.blockCount = static_cast<int>(blocks.size() / kDigestBytes);
    // The spare byte keeps the array from being empty when no payload has a block.
    m.blockDigests.reset(new unsigned char[blocks.size() + 1]);
    std::memcpy(m.blockDigests.get(), blocks.data(), blocks.size());
  }
  m.cardFileCount = static_cast<int>(options.cardFiles.size());
  for (size_t i = 0; i < options.cardFiles.size(); ++i) {
    CardFileEntry &f = m.cardFiles[i];
    // A short name is filled up with NULs; one that takes the whole field has no terminator.
    std::strncpy(f.name, options.cardFiles[i].first.c_str(), sizeof f.name);
    crypto_hash_sha256(f.digest,
                       reinterpret_cast<const unsigned char *>(options.cardFiles[i].second.data()),
                       options.cardFiles[i].second.size());
  }

  std::string extra(static_cast<size_t>(extraLength), '\0');
  if (withManifest) {
    std::vector<unsigned char> encoded(static_cast<size_t>(m.EncodedBytes()));
    if (isSigned) {
      unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
      Keys(options.seed, pk, sk);
      // This first encoding supplies the bytes to sign, so the other fields of m must be final by
      // now. The encoding after it puts the signature in place.
      EncodeManifest(m, encoded.data());
      crypto_sign_detached(m.signature, nullptr, encoded.data(),
                           static_cast<size_t>(m.SignedBytes()), sk);
    }
    EncodeManifest(m, encoded.data());
    std::memcpy(&extra[0], encoded.data(), encoded.size());
  }
  return std::string(36, '\0') + TestLe32(extraLength) + extra + body;
}

namespace {

std::string CompressBlock(const std::string &plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = ZSTD_compress(&out[0], out.size(), plain.data(), plain.size(), 3);
  // zstd reports an error as a huge size, so it must be checked before resizing; a failure gives
  // an empty frame.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string Sha256Bytes(const std::string &bytes) {
  unsigned char d[kDigestBytes];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char *>(d), kDigestBytes);
}

}  // namespace

// A manifest is written here even for ManifestKind::kNone, which comes out unsigned. Block digests
// describe the plain bytes, while the frame table and the record headers describe what is stored.
std::string BuildCompressedPackage(const std::vector<TestRecord> &records,
                                   const TestPackageOptions &options, int record, int block,
                                   FrameEdit edit) {
  TestPackageOptions o = options;
  o.blockDigests = true;
  const uint32_t flags = FlagsOf(o) | kManifestCompressed;
  const int manifestBytes =
      ManifestBytesFor(flags, static_cast<int>(records.size()), BlocksOf(records),
                       static_cast<int>(o.cardFiles.size()));
  std::vector<std::string> stored(records.size());
  std::string blocks, frames;
  Manifest m;
  m.count = static_cast<int>(records.size());
  m.flags = flags;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string &p = records[i].payload;
    std::string own;
    for (size_t at = 0, k = 0; at < p.size(); at += kBlockDigestBlockBytes, ++k) {
      const std::string plain = p.substr(at, kBlockDigestBlockBytes);
      std::string frame = CompressBlock(plain);
      if (edit != nullptr && static_cast<int>(i) == record && static_cast<int>(k) == block) {
        // Only the stored frame changes: its length and digest in the frame table follow the edit,
        // but the block digest below is still that of the plain bytes.
        frame = edit(frame, plain);
      }
      own += Sha256Bytes(plain);
      frames += TestLe32(static_cast<int32_t>(frame.size())) + Sha256Bytes(frame);
      stored[i] += frame;
    }
    blocks += own;
    ManifestEntry &e = m.entries[i];
    std::string tag = records[i].tag;
    tag.resize(4, '\0');
    // A tag that matches no module is kept as it is, so unknown records can be built too.
    const ModuleInfo *module = MatchTag(tag.data());
    if (module != nullptr) {
      CompressedTag(*module, e.tag);
    } else {
      std::memcpy(e.tag, tag.data(), 4);
    }
    e.version = records[i].version;
    // The entry holds the plain size; the record header in the body gets the compressed one.
    e.size = static_cast<int32_t>(p.size());
    const std::string vouched = Sha256Bytes(own);
    std::memcpy(e.digest, vouched.data(), kDigestBytes);
  }
  std::string body;
  int64_t recordBytes = 0;
  for (const std::string &f : stored) recordBytes += 12 + static_cast<int64_t>(f.size());
  const int extraLength = manifestBytes + o.padding + static_cast<int>(recordBytes);
  // The records end exactly where the extra bytes do. With a manifest of M bytes, no padding and
  // stored payloads of 100 and 50 bytes, recordBytes is 112 + 62 = 174 and extraLength M + 174.
  // The first record is then at 40 + M, its payload at 52 + M, and the second record at 152 + M.
  int64_t at = 40 + extraLength - recordBytes;
  for (size_t i = 0; i < records.size(); ++i) {
    m.entries[i].offset = static_cast<int32_t>(at + 12);
    body += std::string(m.entries[i].tag, 4) + TestLe32(records[i].version) +
            TestLe32(static_cast<int32_t>(stored[i].size())) + stored[i];
    at += 12 + static_cast<int64_t>(stored[i].size());
  }
  m.blockCount = static_cast<int>(blocks.size() / kDigestBytes);
  m.blockDigests.reset(new unsigned char[blocks.size() + 1]);
  std::memcpy(m.blockDigests.get(), blocks.data(), blocks.size());
  m.frames.reset(new unsigned char[frames.size() + 1]);
  std::memcpy(m.frames.get(), frames.data(), frames.size());
  std::vector<unsigned char> encoded(static_cast<size_t>(m.EncodedBytes()));
  if (o.manifest == ManifestKind::kSigned) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    Keys(o.seed, pk, sk);
    EncodeManifest(m, encoded.data());
    crypto_sign_detached(m.signature, nullptr, encoded.data(), static_cast<size_t>(m.SignedBytes()),
                         sk);
  }
  EncodeManifest(m, encoded.data());
  std::string extra(reinterpret_cast<const char *>(encoded.data()), encoded.size());
  // Leaves room for the body, so padding falls between the manifest and the first record.
  extra.resize(static_cast<size_t>(extraLength) - body.size(), '\0');
  return std::string(36, '\0') + TestLe32(extraLength) + extra + body;
}
