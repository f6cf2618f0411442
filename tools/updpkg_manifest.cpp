/*
 * Builds and signs the manifest of an update package, reads the key files for that, and reports on
 * the manifest a package carries. MakeManifest checks counts and ranges, fills a Manifest from
 * hashed payloads or from ready compressed ones, encodes it and calls SignManifest when a secret
 * key is given. SummarizeManifest goes the other way, turning the result of CheckPackageManifest
 * into text, table lines and JSON. Flags, counts and tables must be set before a Manifest is asked
 * for its encoded length. Failures while building return false with the reason in *error, and the
 * caller prints it.
 */
#include "tools/updpkg_manifest.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/package_format.h"
#include "tools/cli.h"

namespace {

// 1048576 bytes. HashInput makes one block digest from one read of this size, so it must stay
// equal to the format's block length.
constexpr size_t kHashBlock = 1 << 20;

// "a7" gives the byte 167. The digits are all tested before any is converted, because stoi would
// accept a sign or a leading space and throw on other text. out is untouched when the text is
// refused.
bool FromHex(const std::string &text, unsigned char *out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < 2 * n; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The hex fields of every key line of `prefix` in `path`.
bool ReadKeyLines(const char *path, const char *prefix, size_t bytes,
                  std::vector<std::vector<unsigned char>> *keys, std::string *error) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    *error = std::string("cannot open ") + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // fopen can open a folder for reading and the reads then fail, so it is named here with a
  // clearer message.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    *error = std::string(path) + " is a folder, not a key file";
    return false;
  }
  // The other half of the pair, named for what it is.
  const bool wantSecret = strcmp(prefix, kSecretKeyLinePrefix) == 0;
  // Known so that a mixed-up pair gets a message of its own and not the general one about the
  // line's form.
  const char *otherPrefix = wantSecret ? kPublicKeyLinePrefix : kSecretKeyLinePrefix;
  char line[512];
  int number = 0;
  bool ok = true;
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    ++number;
    // White space is cut from both ends, the line break included, so a file with CRLF line ends
    // and indented lines reads the same.
    std::string text = line;
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
    if (text.empty() || text[0] == '#') continue;
    std::vector<unsigned char> key(bytes);
    if (text.compare(0, strlen(otherPrefix), otherPrefix) == 0) {
      *error = std::string(path) + ":" + std::to_string(number) +
               (wantSecret ? ": a public key, the other half of the pair: --sign takes the "
                             "secret key (keygen's SECRET)"
                           : ": a secret key, the other half of the pair: --key takes the "
                             "public key (keygen's PUBLIC)");
      ok = false;
    } else if (text.compare(0, strlen(prefix), prefix) != 0 ||
               !FromHex(text.substr(strlen(prefix)), key.data(), bytes)) {
      *error = std::string(path) + ":" + std::to_string(number) + ": not a line \"" + prefix +
               "\" and " + std::to_string(2 * bytes) + " hex digits";
      ok = false;
    } else {
      keys->push_back(key);
    }
  }
  // Asked after a clean loop and no other, so that a read error does not replace the message about
  // a bad line.
  if (ok && ferror(f)) {
    *error = std::string("cannot read ") + path;
    ok = false;
  }
  fclose(f);
  // This looks at the whole vector, so callers pass an empty one; else a file without keys would
  // go unnoticed.
  if (ok && keys->empty()) {
    *error = std::string(path) + " holds no key";
    ok = false;
  }
  return ok;
}

bool ReadSecretKey(const char *path, unsigned char sk[crypto_sign_SECRETKEYBYTES], PublicKey *pk,
                   std::string *error) {
  std::vector<std::vector<unsigned char>> seeds;
  if (!ReadKeyLines(path, kSecretKeyLinePrefix, crypto_sign_SEEDBYTES, &seeds, error)) return false;
  // ReadKeyLines has refused a file without a key, so any other count than 1 means several.
  if (seeds.size() != 1) {
    *error = std::string(path) + " holds more than one secret key";
    return false;
  }
  // The file holds the 32-byte seed, from which both the public key and the longer signing key are
  // derived. sk belongs to the caller, who has to wipe it.
  crypto_sign_seed_keypair(pk->bytes, sk, seeds[0].data());
  sodium_memzero(seeds[0].data(), seeds[0].size());
  return true;
}

// The entry's digest of the payload: with `blocks` each block's SHA-256 is
// appended to it and the digest is the SHA-256 of those (BlockListDigest's),
// else the payload's SHA-256. Either way the payload is hashed once.
bool HashInput(const ManifestInput &in, unsigned char *digest, std::vector<unsigned char> *blocks,
               std::string *error) {
  static_assert(kHashBlock == static_cast<size_t>(kBlockDigestBlockBytes), "one read a block");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Without blocks the bytes go straight into the payload's hash. With blocks their own digest
  // does: a payload of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB, and the entry's digest is the
  // SHA-256 of those three digests, 96 bytes. An empty payload adds no block and ends as the
  // SHA-256 of nothing.
  auto addBlock = [&](const unsigned char *bytes, size_t count) {
    if (blocks == nullptr) {
      crypto_hash_sha256_update(&state, bytes, count);
      return;
    }
    unsigned char d[kDigestBytes];
    crypto_hash_sha256(d, bytes, count);
    blocks->insert(blocks->end(), d, d + kDigestBytes);
    crypto_hash_sha256_update(&state, d, kDigestBytes);
  };
  // Bytes in memory are hashed by their own length, while the entry records in.size, so the two
  // have to agree.
  if (in.file == nullptr) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(in.bytes->data());
    for (size_t at = 0; at < in.bytes->size(); at += kHashBlock) {
      addBlock(bytes + at, std::min(kHashBlock, in.bytes->size() - at));
    }
  } else {
    // The payload starts where the stream stands now, not at byte 0. The place is kept so that the
    // stream can be put back for whoever copies the payload afterwards.
    const off_t start = ftello(in.file);
    std::vector<unsigned char> block(kHashBlock);
    int64_t left = in.size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(
          left < static_cast<int64_t>(block.size()) ? left : static_cast<int64_t>(block.size()));
      const size_t got = fread(block.data(), 1, want, in.file);
      left -= static_cast<int64_t>(got);
      // A short read is an error even at a clean end of file: the entry would promise more bytes
      // than the input has. The stream is not put back in this case.
      if (got < want) {
        *error = std::string(in.tag) + ": the input ends before its " + std::to_string(in.size) +
                 " bytes";
        return false;
      }
      addBlock(block.data(), got);
    }
    // A stream that cannot tell its position gave -1 above. It is refused here, since its bytes
    // are used up and could not be copied into the package.
    if (start < 0 || fseeko(in.file, start, SEEK_SET) != 0) {
      *error = std::string(in.tag) + ": cannot read the input again";
      return false;
    }
  }
  crypto_hash_sha256_final(&state, digest);
  return true;
}

// The result points into path and lasts as long as it does. "cards/a.bin" gives "a.bin", and a
// path ending in a slash gives an empty name.
const char *BaseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

bool HashCardFile(const std::string &path, CardFileEntry *entry, std::string *error) {
  const char *name = BaseName(path);
  // Judged on the last part of the path, the part the manifest stores, and before the file is
  // opened.
  if (!IsManifestCardFileName(name)) {
    *error = "--card-file " + path + ": '" + name + "' is not a plain file name of at most " +
             std::to_string(kCardFileNameBytes - 1) + " bytes";
    return false;
  }
  // The field is cleared first, so the bytes after the name are zeros and the encoded manifest
  // does not depend on what was there.
  memset(entry->name, 0, sizeof entry->name);
  memcpy(entry->name, name, strlen(name));
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(kHashBlock);
  size_t got;
  while ((got = fread(block.data(), 1, block.size(), f)) > 0) {
    crypto_hash_sha256_update(&state, block.data(), got);
  }
  // fread gives 0 both at the end and on an error, and the flag must be read before fclose ends
  // the stream.
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = "cannot read " + path;
    return false;
  }
  crypto_hash_sha256_final(&state, entry->digest);
  return true;
}

namespace {

// The entries of compressed records that end at `end`, back to back, and
// the block and frame tables.
void AddCompressedEntries(const std::vector<ManifestInput> &inputs,
                          const std::vector<CompressedPayload> &payloads, int64_t end, Manifest *m,
                          std::vector<unsigned char> *blocks) {
  // The start is found backwards from the end. With heads of 12 bytes, stored lengths of 100 and
  // 200 and an end at 1000, at begins at 676, the payloads lie at 688 and 800, and the second ends
  // at 1000.
  int64_t at = end;
  for (const CompressedPayload &p : payloads) at -= kRecordHeadBytes + p.storedBytes;
  std::vector<unsigned char> frames;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const CompressedPayload &p = payloads[i];
    ManifestEntry &e = m->entries[i];
    // A tag of four characters fills the field without a NUL. MatchTag's result is used without a
    // test, so the inputs must carry tags that it knows.
    char field[4] = {};
    memcpy(field, inputs[i].tag, strnlen(inputs[i].tag, sizeof field));
    CompressedTag(*MatchTag(field), e.tag);
    e.version = inputs[i].version;
    // The entry states the plain length, while its offset and the step to the next record go by
    // the stored one.
    e.size = static_cast<int32_t>(p.plainBytes);
    e.offset = static_cast<int32_t>(at + kRecordHeadBytes);
    memcpy(e.digest, p.digest, kDigestBytes);
    blocks->insert(blocks->end(), p.blockDigests.begin(), p.blockDigests.end());
    frames.insert(frames.end(), p.frameTable.begin(), p.frameTable.end());
    at += kRecordHeadBytes + p.storedBytes;
  }
  // The extra byte keeps the allocation from being empty when there are no frames.
  m->frames.reset(new unsigned char[frames.size() + 1]);
  memcpy(m->frames.get(), frames.data(), frames.size());
}

// ManifestLength and MakeManifest both take their flags from here, so the length foretold and the
// manifest built have the same parts. Compressed records bring block digests with them, asked for
// or not.
uint32_t FlagsOf(const ManifestOptions &options) {
  return (options.secretKeyPath != nullptr ? kManifestSigned : 0) |
         (options.blockDigests ? kManifestBlockDigests : 0) |
         (options.cardFiles.empty() ? 0 : kManifestCardFiles) |
         (options.compressed != nullptr ? kManifestCompressed | kManifestBlockDigests : 0);
}

}  // namespace

int ManifestLength(const std::vector<ManifestInput> &inputs, const ManifestOptions &options) {
  int64_t blocks = 0;
  // An empty payload has no blocks. The sum is 64-bit and is cut to the format's maximum before it
  // is narrowed to int.
  for (const ManifestInput &in : inputs) blocks += in.size > 0 ? BlockDigestCount(in.size) : 0;
  if (blocks > kManifestMaxBlockDigests) blocks = kManifestMaxBlockDigests;
  return ManifestBytesFor(FlagsOf(options), static_cast<int>(inputs.size()),
                          static_cast<int>(blocks), static_cast<int>(options.cardFiles.size()));
}

std::vector<CompressedSize> CompressedSizes(const Manifest &m) {
  std::vector<CompressedSize> sizes;
  // The result is empty for a manifest without compressed records, which CompressedJson turns into
  // null.
  for (int i = 0; m.IsCompressed() && i < m.count; ++i) {
    const ModuleInfo *module = m.ModuleOf(i);
    sizes.push_back({module != nullptr ? module->name : "?", m.entries[i].version, m.StoredBytes(i),
                     m.entries[i].size});
  }
  return sizes;
}

std::string CompressedRatio(int64_t stored, int64_t plain) {
  // An empty payload has no ratio, and this avoids a division by zero. Otherwise 250 of 1000 bytes
  // gives "0.250".
  if (plain <= 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.3f", static_cast<double>(stored) / static_cast<double>(plain));
  return text;
}

nlohmann::ordered_json CompressedJson(const std::vector<CompressedSize> &sizes) {
  if (sizes.empty()) return nlohmann::ordered_json();
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const CompressedSize &c : sizes) {
    nlohmann::ordered_json j;
    j["module"] = c.module;
    j["version"] = c.version;
    j["compressedBytes"] = c.storedBytes;
    j["bytes"] = c.plainBytes;  // a payload's plain length is "bytes" in every command's JSON
    // A number at full precision, unlike the three decimals of the text form, and null for an
    // empty payload.
    j["ratio"] = c.plainBytes > 0 ? nlohmann::ordered_json(static_cast<double>(c.storedBytes) /
                                                           static_cast<double>(c.plainBytes))
                                  : nlohmann::ordered_json();
    records.push_back(j);
  }
  return records;
}

std::vector<std::string> ManifestTableLines(const Manifest &m) {
  std::vector<std::string> lines;
  if (m.HasBlockDigests()) {
    lines.push_back("block digests: " + std::to_string(m.blockCount) + " of " +
                    std::to_string(kBlockDigestBlockBytes) + "-byte blocks");
  }
  // The sums are 64-bit, since many records of nearly 2 GiB would overflow the 32-bit size of one
  // entry.
  int64_t stored = 0, plain = 0;
  for (const CompressedSize &c : CompressedSizes(m)) {
    lines.push_back("compressed " + c.module + " version " + std::to_string(c.version) + ": " +
                    std::to_string(c.storedBytes) + " of " + std::to_string(c.plainBytes) +
                    " bytes (" + CompressedRatio(c.storedBytes, c.plainBytes) + ")");
    stored += c.storedBytes;
    plain += c.plainBytes;
  }
  if (m.IsCompressed()) {
    lines.push_back("compressed in all: " + std::to_string(stored) + " of " +
                    std::to_string(plain) + " bytes (" + CompressedRatio(stored, plain) + ")");
  }
  for (int i = 0; m.HasCardFiles() && i < m.cardFileCount; ++i) {
    // The first 8 bytes, 16 hex digits, are enough for a line of text; ManifestJson gives the
    // whole digest.
    lines.push_back(std::string("card file ") + m.cardFiles[i].name + ": SHA-256 " +
                    HexText(m.cardFiles[i].digest, 8).text + "...");
  }
  return lines;
}

// Adds to *keys, so several files can be gathered in one vector. lines is new for each file, which
// lets ReadKeyLines notice one that holds no key.
bool ReadPublicKeys(const char *path, std::vector<PublicKey> *keys, std::string *error) {
  std::vector<std::vector<unsigned char>> lines;
  if (!ReadKeyLines(path, kPublicKeyLinePrefix, kPublicKeyBytes, &lines, error)) return false;
  for (const auto &line : lines) {
    PublicKey key;
    memcpy(key.bytes, line.data(), kPublicKeyBytes);
    keys->push_back(key);
  }
  return true;
}

bool MakeManifest(const std::vector<ManifestInput> &inputs, int32_t extraLength,
                  const ManifestOptions &options, std::string *encoded, std::string *error) {
  const char *secretKeyPath = options.secretKeyPath;
  if (inputs.empty() || inputs.size() > static_cast<size_t>(kManifestMaxEntries)) {
    *error = "a manifest lists 1 to " + std::to_string(kManifestMaxEntries) + " records, not " +
             std::to_string(inputs.size()) + " (--no-manifest writes a package without one)";
    return false;
  }
  // Every offset and size is a signed 32-bit field: refuse what would wrap,
  // before any input is read.
  int64_t end = kPackageHeaderBytes + static_cast<int64_t>(extraLength);
  // Compressed records lie within the extra bytes, whose length is checked.
  for (size_t i = 0; i < inputs.size() && options.compressed == nullptr; ++i) {
    const ManifestInput &in = inputs[i];
    const int64_t payload = end + kRecordHeadBytes;
    // Worked out in 64 bits so that the sum cannot wrap before it is compared. With a 40-byte
    // header, 12-byte heads and no extra bytes, a first payload of 100 lies at 52 and ends at 152,
    // where the next head begins.
    if (extraLength < 0 || in.size < 0 || payload + in.size > kMaxPackageBytes) {
      *error = "record " + std::to_string(i + 1) + " (" + in.tag + "): its payload of " +
               std::to_string(in.size) + " bytes at byte " + std::to_string(payload) +
               " does not end within the " + std::to_string(kMaxPackageBytes) +
               " bytes that a package's 32-bit offsets and sizes reach";
      return false;
    }
    end = payload + in.size;
  }
  if (options.cardFiles.size() > static_cast<size_t>(kManifestMaxCardFiles)) {
    *error = "a manifest lists at most " + std::to_string(kManifestMaxCardFiles) +
             " card files, not " + std::to_string(options.cardFiles.size());
    return false;
  }
  Manifest m;
  m.count = static_cast<int>(inputs.size());
  m.flags = FlagsOf(options);
  for (size_t i = 0; i < options.cardFiles.size(); ++i) {
    CardFileEntry &f = m.cardFiles[i];
    if (!HashCardFile(options.cardFiles[i], &f, error)) return false;
    // The count is raised after this lookup, so a name is compared with the files before it and
    // not with itself. Names are compared without folders: a/x.bin and b/x.bin clash.
    if (m.CardFile(f.name) != nullptr) {
      *error = std::string("--card-file: two files are named ") + f.name;
      return false;
    }
    m.cardFileCount = static_cast<int>(i + 1);
  }
  std::vector<unsigned char> blocks;
  // The same walk as in the range check, from the same start. The narrowing casts below rely on
  // that check having passed.
  int64_t at = kPackageHeaderBytes + static_cast<int64_t>(extraLength);
  if (options.compressed != nullptr) {
    AddCompressedEntries(inputs, *options.compressed, at, &m, &blocks);
  }
  for (size_t i = 0; i < inputs.size() && options.compressed == nullptr; ++i) {
    const ManifestInput &in = inputs[i];
    ManifestEntry &e = m.entries[i];
    memset(e.tag, 0, sizeof e.tag);
    memcpy(e.tag, in.tag, strnlen(in.tag, sizeof e.tag));
    e.version = in.version;
    e.size = static_cast<int32_t>(in.size);
    e.offset = static_cast<int32_t>(at + kRecordHeadBytes);
    // The blocks of all records go into one table in the order of the inputs, so the order of
    // inputs must be that of the records.
    if (!HashInput(in, e.digest, options.blockDigests ? &blocks : nullptr, error)) return false;
    at += kRecordHeadBytes + in.size;
  }
  // The same condition under which FlagsOf sets the block digest flag; the two have to change
  // together. blockCount follows from the bytes gathered: three digests of 32 bytes are 96 bytes
  // and count as 3.
  if (options.blockDigests || options.compressed != nullptr) {
    m.blockCount = static_cast<int>(blocks.size() / kDigestBytes);
    m.blockDigests.reset(new (std::nothrow) unsigned char[blocks.size() + 1]);
    if (!m.blockDigests) {
      *error = "no memory for the block table";
      return false;
    }
    memcpy(m.blockDigests.get(), blocks.data(), blocks.size());
  }
  // EncodedBytes goes by the manifest as it stands, so the buffer is sized after the flags,
  // entries and tables are filled in.
  std::vector<unsigned char> bytes(static_cast<size_t>(m.EncodedBytes()));
  EncodeManifest(m, bytes.data());
  PublicKey signer;
  // SignManifest fills bytes anew with the signed encoding. Without a key the encoding above is
  // the result.
  if (secretKeyPath != nullptr && !SignManifest(secretKeyPath, &m, &bytes, &signer, error)) {
    return false;
  }
  // Written at the very end, so *encoded keeps its old content on every failure.
  encoded->assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return true;
}

bool SignManifest(const char *secretKeyPath, Manifest *m, std::vector<unsigned char> *encoded,
                  PublicKey *signer, std::string *error) {
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (sodium_init() < 0) {
    *error = "the crypto library cannot start";
    return false;
  }
  if (!ReadSecretKey(secretKeyPath, sk, signer, error)) return false;
  // Set before the length is taken and the bytes are encoded: a manifest that came unsigned needs
  // the flag for its signature to be counted and written.
  m->flags |= kManifestSigned;
  encoded->assign(static_cast<size_t>(m->EncodedBytes()), 0);
  EncodeManifest(*m, encoded->data());
  // The signature covers the first SignedBytes() of this encoding. It is stored in m, and the
  // second encoding below puts it into the output; without that the buffer would still hold the
  // old signature field.
  crypto_sign_detached(m->signature, nullptr, encoded->data(),
                       static_cast<size_t>(m->SignedBytes()), sk);
  sodium_memzero(sk, sizeof sk);
  EncodeManifest(*m, encoded->data());
  return true;
}

std::string FingerprintOf(const PublicKey &key) {
  char text[17];
  KeyFingerprint(key, text);
  return text;
}

ManifestSummary SummarizeManifest(FILE *package, const std::vector<PublicKey> &keys) {
  ManifestSummary s;
  ManifestCheck check;
  // The set points into keys and copies nothing, so keys must stay as they are until the check
  // returns.
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  // Without keys the check does not look at the signature; list still tells
  // whether there is one.
  const int rc = CheckPackageManifest(package, set, &check);
  s.json = ManifestJson(check, rc, keys);
  s.present = check.hasManifest;
  s.signaturePresent = check.signaturePresent;
  // signedBy is the index of the key that verified the signature, negative when none did. A
  // signature can thus be present and not verified, as when no key was given.
  s.signatureVerified = check.signedBy >= 0;
  // Success is 1 alone, so a zero or negative result counts as failing. A caller looks at present
  // first, since a package without a manifest has its own text.
  s.valid = rc == 1;
  if (!s.present) {
    s.text = "manifest: none";
  } else if (rc == 1) {
    s.text = std::string("manifest: ") + check.message;
    // Tables, sizes and card files are taken from a manifest that passed and stay empty otherwise.
    s.tables = ManifestTableLines(check.manifest);
    s.blockDigests = check.manifest.HasBlockDigests();
    s.blockCount = check.manifest.blockCount;
    s.compressed = CompressedSizes(check.manifest);
    for (int i = 0; i < check.manifest.cardFileCount; ++i) {
      const CardFileEntry &f = check.manifest.cardFiles[i];
      s.cardFiles.emplace_back(f.name, HexText(f.digest, kDigestBytes).text);
    }
  } else {
    s.text = std::string("manifest: fails: ") + check.message;
  }
  return s;
}

std::string ManifestMessage(const ManifestCheck &check, int rc) {
  // Asked first, so a package without a manifest gets this text whatever rc is.
  if (!check.hasManifest) return "no manifest: nothing vouches for its contents";
  if (rc != 1) return std::string("fails: ") + check.message;
  return check.message;
}

nlohmann::ordered_json ManifestJson(const ManifestCheck &check, int rc,
                                    const std::vector<PublicKey> &keys) {
  using json = nlohmann::ordered_json;
  const Manifest &m = check.manifest;
  const bool valid = check.hasManifest && rc == 1;
  json out;
  out["present"] = check.hasManifest;
  out["valid"] = valid;
  out["message"] = ManifestMessage(check, rc);
  json signature;  // null: not signed
  if (check.signaturePresent) {
    signature["verified"] = check.signedBy >= 0;
    // The index is held against keys before use, so a check made with another key list gives a
    // null key and no read past the end.
    signature["key"] = check.signedBy >= 0 && static_cast<size_t>(check.signedBy) < keys.size()
                           ? json(FingerprintOf(keys[static_cast<size_t>(check.signedBy)]))
                           : json();
  }
  out["signature"] = signature;
  // Null unless the manifest passed, so a reader of the JSON does not take numbers from one that
  // failed; compressed and cardFiles go by the same rule.
  out["blockDigests"] = valid && m.HasBlockDigests()
                            ? json{{"blockBytes", kBlockDigestBlockBytes}, {"count", m.blockCount}}
                            : json();
  out["compressed"] = CompressedJson(valid ? CompressedSizes(m) : std::vector<CompressedSize>());
  out["cardFiles"] = json::array();
  for (int i = 0; valid && i < m.cardFileCount; ++i) {
    // onCard is null because the manifest alone is read here and no card is looked at.
    out["cardFiles"].push_back({{"name", m.cardFiles[i].name},
                                {"sha256", HexText(m.cardFiles[i].digest, kDigestBytes).text},
                                {"onCard", json()}});
  }
  return out;
}

// Stops at the first file that fails, with the keys of earlier files left in *keys. No paths at
// all is a success with no keys. Fail is called for its message, and the caller chooses the exit
// status.
bool ReadPublicKeyFiles(const std::vector<const char *> &paths, std::vector<PublicKey> *keys) {
  for (const char *path : paths) {
    std::string error;
    if (!ReadPublicKeys(path, keys, &error)) {
      cli::Fail("updpkg", 0, "%s", error.c_str());
      return false;
    }
  }
  return true;
}
