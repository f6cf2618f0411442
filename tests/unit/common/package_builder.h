// Update packages for tests, with or without a manifest, signed with a key
// made from a 32-byte seed. The manifest is laid out by the product's own
// EncodeManifest; digests and signatures come from libsodium.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "package/manifest.h"

struct TestRecord {
  std::string tag;  // padded with NULs to 4 bytes
  int32_t version;
  std::string payload;
};

enum class ManifestKind { kNone, kUnsigned, kSigned };

struct TestPackageOptions {
  ManifestKind manifest = ManifestKind::kUnsigned;
  unsigned char seed = 0x11;  // the signing key's seed: 32 bytes of this value
  int padding = 0;            // zero bytes after the manifest, inside extraLength
  // A block table (a keyed updater needs one); card files: name, contents.
  bool blockDigests = false;
  std::vector<std::pair<std::string, std::string>> cardFiles;
};

// A package whose records are all compressed, one zstd frame a block, at
// the end of its extra bytes (package/manifest.h), with a manifest as
// `options` say (its block table always). Before the frame table is made,
// `frame` (when given) may replace the frame of block `block` of record
// `record` (0-based) with other bytes, whose digest the table then lists.
using FrameEdit = std::string (*)(const std::string &frame, const std::string &plain);
std::string BuildCompressedPackage(const std::vector<TestRecord> &records,
                                   const TestPackageOptions &options = TestPackageOptions(),
                                   int record = -1, int block = -1, FrameEdit frame = nullptr);

// A signed manifest with its block table: what a keyed updater takes.
TestPackageOptions KeyedOptions(unsigned char seed = 0x11);

// The whole package file.
std::string BuildPackage(const std::vector<TestRecord> &records,
                         const TestPackageOptions &options = TestPackageOptions());

// The public key made from a seed of 32 bytes of `seed`.
PublicKey TestPublicKey(unsigned char seed);

// Where things lie in a package that BuildPackage made with `records` and a
// manifest (unsigned unless `isSigned`), for tests that damage it.
int ManifestBytes(int count, bool isSigned);
int ManifestBytes(const std::vector<TestRecord> &records, const TestPackageOptions &options);
int64_t RecordAt(const std::vector<TestRecord> &records, int index, int extraLength);

std::string TestLe32(int32_t value);
