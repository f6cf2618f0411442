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
#include <string>
#include <utility>
#include <vector>

#include "package/manifest.h"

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
};

// The encoded manifest of records laid back to back after 40 + extraLength
// bytes. False with a reason (more than 64 or no records, an offset or size
// past the 32-bit fields' reach, a card file that is not a plain name, is
// named twice or cannot be read, an unreadable key or input).
bool MakeManifest(const std::vector<ManifestInput> &inputs, int32_t extraLength,
                  const ManifestOptions &options, std::string *encoded, std::string *error);

// Bytes of the manifest MakeManifest makes of these records.
int ManifestLength(const std::vector<ManifestInput> &inputs, const ManifestOptions &options);

// The lines that show a valid manifest's tables, without line ends: the
// block table's size and count, each card file's name and digest prefix.
std::vector<std::string> ManifestTableLines(const Manifest &manifest);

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
};
ManifestSummary SummarizeManifest(FILE *package, const std::vector<PublicKey> &keys);
