// The package manifest: digests of every record, and optionally a signature,
// carried in the package's extra header bytes.
//
// Layout (integers 32-bit little-endian), from the first extra header byte:
//   0        8       magic "UPKGMAN1"
//   8        4       entry count N, 1 to 64
//   12       4       flags: bit 0 set when a signature follows the entries
//   16       48 * N  entries, one per record in file order: the tag as in the
//                    record, version, size, absolute payload offset, SHA-256
//                    of the payload
//   16 + 48N 64      when flagged: Ed25519 signature of manifest bytes
//                    0 .. 16 + 48N - 1
// extraLength is at least the manifest's length and every byte after the
// manifest is zero. A package whose extra bytes do not begin with the magic
// has no manifest; every reader that skips the extra bytes still reads it.
//
// The check walks the file by itself (it does not use the package reader):
// the records must be exactly the manifest's entries, back to back from
// 40 + extraLength to the end of the file, and every payload must have its
// digest. Reads go through the stdio stream in large blocks with one buffer,
// so memory stays constant whatever the package's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/results.h"

constexpr char kManifestMagic[8] = {'U', 'P', 'K', 'G', 'M', 'A', 'N', '1'};
constexpr int kManifestHeadBytes = 16;
constexpr int kManifestEntryBytes = 48;
constexpr int kManifestMaxEntries = 64;
constexpr uint32_t kManifestSigned = 1u;  // flags bit 0
constexpr int kDigestBytes = 32;          // SHA-256
constexpr int kSignatureBytes = 64;       // Ed25519
constexpr int kPublicKeyBytes = 32;
constexpr int kSecretSeedBytes = 32;
// The longest manifest: 64 entries and a signature.
constexpr int kManifestMaxBytes =
    kManifestHeadBytes + kManifestEntryBytes * kManifestMaxEntries + kSignatureBytes;

struct ManifestEntry {
  char tag[4];  // as in the record: not NUL-terminated
  int32_t version;
  int32_t size;
  int32_t offset;  // absolute position of the payload
  unsigned char digest[kDigestBytes];
};

struct Manifest {
  int count = 0;
  uint32_t flags = 0;
  ManifestEntry entries[kManifestMaxEntries] = {};
  unsigned char signature[kSignatureBytes] = {};

  bool IsSigned() const { return (flags & kManifestSigned) != 0; }
  // Bytes of the encoded manifest: head, entries and the signature if flagged.
  int EncodedBytes() const;
  // Bytes the signature covers: head and entries.
  int SignedBytes() const { return kManifestHeadBytes + kManifestEntryBytes * count; }
};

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
// is unspecified). Returns:
//   1  a manifest whose structure and digests hold, and with a non-empty key
//      set a signature by one of its keys;
//   0  no manifest and an empty key set: nothing to check;
//   kErrPackageDamaged  anything else, with the reason in `result->message`;
//   kErrNoMemory  the check's one block could not be allocated, or the
//                 crypto library could not be initialised.
// `result` is filled in every case.
int CheckPackageManifest(FILE *package, const KeySet &keys, ManifestCheck *result);
