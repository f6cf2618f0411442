// The package manifest: digests of every record, per-block digests of the
// payloads, the card's other files, and optionally a signature, carried in
// the package's extra header bytes.
//
// Layout (integers 32-bit little-endian), from the first extra header byte;
// each optional part is there exactly when its flag bit is set, in this
// order, and the signature is always last:
//   0        8       magic "UPKGMAN1"
//   8        4       entry count N, 1 to 64
//   12       4       flags: bit 0 signature, bit 1 block table, bit 2 card-file
//                    table, bit 3 compressed payloads (needs bit 1); other
//                    bits are refused
//   16       48 * N  entries, one per record in file order: the tag as in the
//                    record, version, size, absolute payload offset, digest:
//                    the SHA-256 of the payload; with bit 1 the SHA-256 of
//                    the payload's block digests as they stand in the table
//                    (so the payload's bytes are hashed once, by blocks)
//   bit 1:   4       block size: exactly kBlockDigestBlockBytes
//            4       digest count D: the sum of ceil(size / block size) over
//                    the entries
//            32 * D  SHA-256 of each block of each payload, entries in order,
//                    the last block of a payload may be short
//   bit 3:   4       frame count: D again
//            36 * D  for each block of the block table: the length of its
//                    zstd frame (1 to kMaxFrameBytes) and the frame's SHA-256
//   bit 2:   4       file count M, 1 to 16
//            96 * M  a plain file name in the card's root, NUL-terminated
//                    within 64 bytes and zero after the NUL (not empty, no
//                    '/', not "." or "..", no name twice), then the SHA-256
//                    of the file's contents
//   bit 0:   64      Ed25519 signature of every manifest byte before it
// extraLength is at least the manifest's length and every byte after the
// manifest is zero. A package whose extra bytes do not begin with the magic
// has no manifest; every reader that skips the extra bytes still reads it.
//
// With bit 3 every record is compressed (storage/block_frames.h): its tag is
// the module's compressed tag (storage/modules.h), its size the length of its
// frames; the entry gives the plain payload's size, the frames' offset, and
// its digest and block digests are those of the plain bytes. The records
// stand at the end of the extra bytes, after the manifest and its zeros, and
// nothing follows them: a reader that skips the extra bytes finds no record,
// and none scans a frame's bytes for a tag word (the frames of a 400 MiB
// file system held a word that begins with a tag every 120 KiB or so).
//
// The check walks the file by itself (it does not use the package reader):
// the records must be exactly the manifest's entries, back to back from
// 40 + extraLength to the end of the file (compressed: up to 40 +
// extraLength, the end of the file), and every payload and every block of
// it must have its digest (with a block table the entry's digest vouches for
// its block digests, and they for the bytes; compressed, every frame its
// digest and a well-formed header, see FrameFault). Reads go through the stdio stream in
// large blocks with one buffer, so memory stays constant whatever the
// package's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/package_format.h"
#include "base/results.h"
#include "storage/block_frames.h"
#include "storage/modules.h"
#include "storage/payload_digests.h"

constexpr char kManifestMagic[8] = {'U', 'P', 'K', 'G', 'M', 'A', 'N', '1'};
constexpr int kManifestHeadBytes = 16;
constexpr int kManifestEntryBytes = 48;
constexpr int kManifestMaxEntries = 64;
constexpr uint32_t kManifestSigned = 1u;        // flags bit 0
constexpr uint32_t kManifestBlockDigests = 2u;  // flags bit 1
constexpr uint32_t kManifestCardFiles = 4u;     // flags bit 2
constexpr uint32_t kManifestCompressed = 8u;    // flags bit 3
#ifdef UPDATER_MANIFEST_KNOWN_FLAGS
// A build that knows only these bits: the tests' updater of an earlier
// revision, which must refuse what came after it.
constexpr uint32_t kManifestKnownFlags = UPDATER_MANIFEST_KNOWN_FLAGS;
#else
constexpr uint32_t kManifestKnownFlags =
    kManifestSigned | kManifestBlockDigests | kManifestCardFiles | kManifestCompressed;
#endif
constexpr int kDigestBytes = kPayloadDigestBytes;  // SHA-256
constexpr int kSignatureBytes = 64;                // Ed25519
constexpr int kPublicKeyBytes = 32;
constexpr int kSecretSeedBytes = 32;
constexpr int kBlockTableHeadBytes = 8;  // block size, digest count
// Offsets and sizes are signed 32-bit: the payloads of one package have at
// most this many blocks (2 GiB of them, and one short block per entry).
constexpr int kManifestMaxBlockDigests =
    static_cast<int>((kMaxPackageBytes + 1) / kBlockDigestBlockBytes) + kManifestMaxEntries;
constexpr int kFrameTableHeadBytes = 4;     // frame count
constexpr int kCardFileTableHeadBytes = 4;  // file count
constexpr int kCardFileNameBytes = 64;
constexpr int kCardFileEntryBytes = kCardFileNameBytes + kDigestBytes;
constexpr int kManifestMaxCardFiles = 16;
// The longest manifest: every part at its longest.
constexpr int kManifestMaxBytes =
    kManifestHeadBytes + kManifestEntryBytes * kManifestMaxEntries + kBlockTableHeadBytes +
    kDigestBytes * kManifestMaxBlockDigests + kFrameTableHeadBytes +
    kFrameEntryBytes * kManifestMaxBlockDigests + kCardFileTableHeadBytes +
    kCardFileEntryBytes * kManifestMaxCardFiles + kSignatureBytes;
static_assert(kManifestMaxBytes <= kPackageHeadExtraBytes,
              "the reader's scan keeps every byte a manifest can have");

// Blocks of a payload of `size` bytes (0 or more) in the block table.
constexpr int64_t BlockDigestCount(int64_t size) {
  return (size + kBlockDigestBlockBytes - 1) / kBlockDigestBlockBytes;
}

struct ManifestEntry {
  char tag[4];  // as in the record: not NUL-terminated
  int32_t version;
  int32_t size;    // the plain payload's, also when it is stored compressed
  int32_t offset;  // absolute position of the payload (of its frames)
  // The payload's SHA-256, or with a block table its block digests' (above).
  unsigned char digest[kDigestBytes];
};

struct CardFileEntry {
  char name[kCardFileNameBytes];  // NUL-terminated, zero after the NUL
  unsigned char digest[kDigestBytes];
};

struct Manifest {
  int count = 0;
  uint32_t flags = 0;
  ManifestEntry entries[kManifestMaxEntries] = {};
  // With kManifestBlockDigests: blockCount digests back to back, on the heap
  // (up to 66 KiB); each entry's first at BlocksOf(entry).
  int blockCount = 0;
  std::unique_ptr<unsigned char[]> blockDigests;
  // With kManifestCompressed: blockCount frame table entries, on the heap.
  std::unique_ptr<unsigned char[]> frames;
  int cardFileCount = 0;  // with kManifestCardFiles
  CardFileEntry cardFiles[kManifestMaxCardFiles] = {};
  unsigned char signature[kSignatureBytes] = {};

  bool IsSigned() const { return (flags & kManifestSigned) != 0; }
  bool HasBlockDigests() const { return (flags & kManifestBlockDigests) != 0; }
  bool HasCardFiles() const { return (flags & kManifestCardFiles) != 0; }
  bool IsCompressed() const { return (flags & kManifestCompressed) != 0; }
  // Bytes of the encoded manifest: every part its flags name.
  int EncodedBytes() const;
  // Bytes the signature covers: all before it.
  int SignedBytes() const;
  // The block digests of entry `index`, or nullptr without a block table.
  const unsigned char *BlocksOf(int index) const;
  // The frame table entries of entry `index`, or nullptr when not compressed.
  const unsigned char *FramesOf(int index) const;
  // The bytes the record of entry `index` holds in the file: its frames'
  // lengths added up when compressed, else its size.
  int64_t StoredBytes(int index) const;
  // The module of entry `index`'s tag (compressed or not, as the flags say),
  // or nullptr.
  const ModuleInfo *ModuleOf(int index) const;
  // The card file named `name`, or nullptr.
  const CardFileEntry *CardFile(const char *name) const;
};

// An entry's digest in a manifest with a block table: the SHA-256 of the
// payload's `count` block digests, back to back at `blocks`.
void BlockListDigest(const unsigned char *blocks, int64_t count, unsigned char *digest);

// Bytes of a manifest of `count` entries whose payloads have `blocks` blocks
// and which lists `cardFiles` card files, with the parts `flags` names.
int ManifestBytesFor(uint32_t flags, int count, int blocks, int cardFiles);

struct PublicKey {
  unsigned char bytes[kPublicKeyBytes];
};

// The keys a package may be signed with; none means signatures are ignored
// and a package without a manifest is accepted.
struct KeySet {
  const PublicKey *keys;
  int count;
};

// Up to 32 bytes (a digest, a key, a seed) as lower-case hex digits and a
// NUL: the one hex form of the package's tools and check.
struct HexText {
  HexText(const unsigned char *bytes, size_t count);
  char text[2 * kDigestBytes + 1] = {};
};

// A key's name for people: the first 8 bytes of the SHA-256 of the key, as
// 16 lower-case hex digits and a NUL. Keys are never shown in full.
void KeyFingerprint(const PublicKey &key, char out[17]);

// Writes the manifest's EncodedBytes() bytes into `out` (room for at least
// that many). The signature is written as held, when flagged.
void EncodeManifest(const Manifest &manifest, unsigned char *out);

// What a check found. `message` is one line without a line end: what failed,
// or on success what was checked.
struct ManifestCheck {
  bool hasManifest = false;
  bool signaturePresent = false;
  // Set when a key of the set verified the signature: its index, else -1.
  int signedBy = -1;
  // The failure is about who signed the package, not about its contents.
  bool foreign = false;
  Manifest manifest;  // as read, when hasManifest
  char message[320] = {};
};

// Checks `package` (a stream that can be positioned; its position afterwards
// is unspecified), deciding whether there is a manifest, and what it says,
// from `head`: the package's first bytes as the reader's scan read them
// (package/update_package.h). Returns:
//   1  a manifest whose structure, digests and block digests hold, and with
//      a non-empty key set a block table and a signature by one of its keys;
//   0  no manifest and an empty key set: nothing to check;
//   kErrPackageDamaged  anything else, with the reason in `result->message`;
//   kErrNoMemory  the check's buffers could not be allocated, or the crypto
//                 library could not be initialised.
// `result` is filled in every case. With `payloadsLater` and a block table
// the payloads' bytes are not read (the manifest, the records' heads and the
// file's end are): the caller then checks each block it uses with
// CheckPayloadBlock (of a compressed package, its frame with
// CheckPayloadFrame) before it uses it.
int CheckPackageManifest(FILE *package, const PackageHead &head, const KeySet &keys,
                         ManifestCheck *result, bool payloadsLater = false);
// The same for a caller without a scan: reads the head once itself first.
int CheckPackageManifest(FILE *package, const KeySet &keys, ManifestCheck *result);

// Block `block` of entry `index`'s payload, read from `package` into
// `buffer` (room for kBlockDigestBlockBytes), against the manifest's block
// table: 1, or kErrPackageDamaged with the reason in `result->message`, as
// the whole check words it. A read that fails sets the stream's error.
int CheckPayloadBlock(FILE *package, const Manifest &manifest, int index, int64_t block,
                      unsigned char *buffer, ManifestCheck *result);

// The frame of block `block` of entry `index`'s compressed payload, at
// `offset` in `package`, read into `frame` (room for kMaxFrameBytes) and
// checked as the whole check does: its digest in the frame table, and a
// frame of its block. 1, or kErrPackageDamaged with the reason in
// `result->message`. A read that fails sets the stream's error.
int CheckPayloadFrame(FILE *package, const Manifest &manifest, int index, int64_t block,
                      int64_t offset, unsigned char *frame, ManifestCheck *result);

// The SHA-256 of everything `file` holds from where it stands. False when a
// read fails or the crypto library cannot start.
bool Sha256OfStream(FILE *file, unsigned char digest[kDigestBytes]);

// The SHA-256 of `size` bytes at `bytes`. False when the crypto library
// cannot start.
bool Sha256OfBytes(const unsigned char *bytes, size_t size, unsigned char digest[kDigestBytes]);

// Whether `name` may stand in the card-file table: a plain file name, not
// empty, shorter than kCardFileNameBytes, no '/', not "." or "..".
bool IsManifestCardFileName(const char *name);
