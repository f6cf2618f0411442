// create --compress: each payload compressed block by block, one zstd frame
// a block (storage/block_frames.h), into a temporary file, with what the
// manifest lists of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package/manifest.h"

// The level create --compress takes when none is given.
constexpr int kDefaultCompressLevel = 19;

struct CompressedPayload {
  struct Closer {
    void operator()(FILE *f) const {
      if (f != nullptr) fclose(f);
    }
  };
  std::unique_ptr<FILE, Closer> frames;  // the frames back to back, rewound
  int64_t storedBytes = 0;               // their length
  int64_t plainBytes = 0;
  std::vector<unsigned char> blockDigests;  // SHA-256 of each plain block
  std::vector<unsigned char> frameTable;    // kFrameEntryBytes a block
  unsigned char digest[kDigestBytes] = {};  // BlockListDigest of the blocks
};

// Whether `level` is one of libzstd's levels (1 to its maximum).
bool IsCompressLevel(int level, std::string *why);

// Compresses `size` bytes of `file` (from where it stands) or `bytes` when
// file is nullptr. False with a reason.
bool CompressPayload(FILE *file, const std::string *bytes, int64_t size, int level,
                     CompressedPayload *out, std::string *error);

class UpdatePackageInfoGetter;

// For the desk tools, after the reader's scan of `package`: when the package
// is compressed and its manifest holds (checked without keys), its entries
// become the reader's records as the updater takes them, and true; *check
// then holds the manifest. False, changing nothing, otherwise.
bool AdoptCompressedForDesk(FILE *package, UpdatePackageInfoGetter *reader, ManifestCheck *check);

// The plain payload of the last entry for `slot` of the compressed manifest
// `m`, decompressed and checked against its block digests, in a temporary
// file, rewound. nullptr with a reason.
FILE *PlainPayload(FILE *package, const Manifest &m, int slot, std::string *error);
