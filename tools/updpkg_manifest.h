// updpkg's manifests, signatures and key files, for create, list, check,
// keygen and plan (package/manifest.h holds the layout and the check the
// updater makes).
//
// Key files are text: "updpkg-public-key ed25519 " or "updpkg-secret-key
// ed25519 " and 64 hex digits (the secret key's 32-byte seed) a line; lines
// starting with '#' and blank lines are skipped. A public key file may hold
// several keys. Keys are only ever shown by their fingerprints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "package/manifest.h"
#include "tools/updpkg_compress.h"

// The lines of the key files, before the key's 64 hex digits.
constexpr char kPublicKeyLinePrefix[] = "updpkg-public-key ed25519 ";
constexpr char kSecretKeyLinePrefix[] = "updpkg-secret-key ed25519 ";

// Reads every public key of `path` into *keys. False with a reason.
bool ReadPublicKeys(const char *path, std::vector<PublicKey> *keys, std::string *error);
// The same for each file of --key options, read once the command line is
// known to be right: a file that cannot be read is an error (status 1), one
// line on standard error.
bool ReadPublicKeyFiles(const std::vector<const char *> &paths, std::vector<PublicKey> *keys);

// The SHA-256 of the file of `path`, named by its last part (a plain card
// file name, else false). False with a reason.
bool HashCardFile(const std::string &path, CardFileEntry *entry, std::string *error);

// One record of a package that create writes, in file order: its payload is
// `size` bytes read from `file` (from its current position, which is kept),
// or `bytes` when file is nullptr.
struct ManifestInput {
  const char *tag;
  int32_t version;
  int64_t size;
  FILE *file;
  const std::string *bytes;
};

// What a manifest holds besides its entries.
struct ManifestOptions {
  bool blockDigests = true;
  // Files of the card, listed by their names (the last part of each path).
  std::vector<std::string> cardFiles;
  const char *secretKeyPath = nullptr;  // signs the manifest unless nullptr
  // With kManifestCompressed: the inputs compressed, one for each in order;
  // their records end the extra bytes (package/manifest.h).
  const std::vector<CompressedPayload> *compressed = nullptr;
};

// The encoded manifest of records laid back to back after 40 + extraLength
// bytes. False with a reason (more than 64 or no records, an offset or size
// past the 32-bit fields' reach, a card file that is not a plain name, is
// named twice or cannot be read, an unreadable key or input).
bool MakeManifest(const std::vector<ManifestInput> &inputs, int32_t extraLength,
                  const ManifestOptions &options, std::string *encoded, std::string *error);

// Sets the signature flag of `manifest`, signs it with the secret key of
// `secretKeyPath` and writes its encoded bytes to *encoded; *signer is the
// key's public half. False with a reason (an unreadable or wrong key file).
bool SignManifest(const char *secretKeyPath, Manifest *manifest,
                  std::vector<unsigned char> *encoded, PublicKey *signer, std::string *error);

// A key's name everywhere the tools show one: KeyFingerprint's 16 hex digits
// (the first 8 bytes of the SHA-256 of the 32-byte public key).
std::string FingerprintOf(const PublicKey &key);

// Bytes of the manifest MakeManifest makes of these records.
int ManifestLength(const std::vector<ManifestInput> &inputs, const ManifestOptions &options);

// The lines that show a valid manifest's tables, without line ends: the
// block table's size and count, each card file's name and digest prefix.
std::vector<std::string> ManifestTableLines(const Manifest &manifest);

// A compressed record's sizes, from a valid manifest.
struct CompressedSize {
  std::string module;  // "FileSystem"
  int32_t version;
  int64_t storedBytes;  // its frames in the package
  int64_t plainBytes;   // the payload it is written as
};
std::vector<CompressedSize> CompressedSizes(const Manifest &manifest);
// "0.267": stored / plain, three decimals ("-" for an empty payload).
std::string CompressedRatio(int64_t stored, int64_t plain);
// The sizes as a JSON array (null when there are none): module, version,
// compressedBytes, bytes (the plain length), ratio.
nlohmann::ordered_json CompressedJson(const std::vector<CompressedSize> &sizes);

// For list: the check without keys (or with `keys`), as one line of text and
// as its parts. `valid` is false when the manifest or signature fails.
struct ManifestSummary {
  bool present = false;
  bool valid = false;
  bool signaturePresent = false;
  bool signatureVerified = false;
  std::string text;                 // "manifest: ..." without a line end
  std::vector<std::string> tables;  // ManifestTableLines of a valid one
  bool blockDigests = false;
  int blockCount = 0;
  std::vector<std::pair<std::string, std::string>> cardFiles;  // name, SHA-256 hex
  std::vector<CompressedSize> compressed;                      // its records, when compressed
  nlohmann::ordered_json json;                                 // ManifestJson's
};
ManifestSummary SummarizeManifest(FILE *package, const std::vector<PublicKey> &keys);

// The check's one line about the manifest, as check prints it: "no
// manifest: ...", "fails: REASON" or what held.
std::string ManifestMessage(const ManifestCheck &check, int rc);

// The "manifest" member of every command's JSON, from the check (its result
// `rc`) with `keys`: present, valid, message, signature (null when unsigned,
// else verified and the fingerprint of the key that verified it, or null),
// blockDigests (blockBytes, count, or null), compressed (CompressedJson's), cardFiles (name,
// sha256, onCard: null here).
nlohmann::ordered_json ManifestJson(const ManifestCheck &check, int rc,
                                    const std::vector<PublicKey> &keys);
