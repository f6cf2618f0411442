#include "tools/updpkg_manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/package_format.h"
#include "tools/cli.h"
#include "tools/updpkg_status.h"

namespace {

constexpr char kPublicPrefix[] = "updpkg-public-key ed25519 ";
constexpr char kSecretPrefix[] = "updpkg-secret-key ed25519 ";
constexpr size_t kHashBlock = 1 << 20;

bool FromHex(const std::string &text, unsigned char *out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < 2 * n; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

std::string Fingerprint(const PublicKey &key) {
  char text[17];
  KeyFingerprint(key, text);
  return text;
}

// The hex fields of every key line of `prefix` in `path`.
bool ReadKeyLines(const char *path, const char *prefix, size_t bytes,
                  std::vector<std::vector<unsigned char>> *keys, std::string *error) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    *error = std::string("cannot open ") + path + ": " + strerror(errno);
    return false;
  }
  char line[512];
  int number = 0;
  bool ok = true;
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    ++number;
    std::string text = line;
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
    if (text.empty() || text[0] == '#') continue;
    std::vector<unsigned char> key(bytes);
    if (text.compare(0, strlen(prefix), prefix) != 0 ||
        !FromHex(text.substr(strlen(prefix)), key.data(), bytes)) {
      *error = std::string(path) + ":" + std::to_string(number) + ": not a line \"" + prefix +
               "\" and " + std::to_string(2 * bytes) + " hex digits";
      ok = false;
    } else {
      keys->push_back(key);
    }
  }
  if (ok && ferror(f)) {
    *error = std::string("cannot read ") + path;
    ok = false;
  }
  fclose(f);
  if (ok && keys->empty()) {
    *error = std::string(path) + " holds no key";
    ok = false;
  }
  return ok;
}

bool ReadSecretKey(const char *path, unsigned char sk[crypto_sign_SECRETKEYBYTES], PublicKey *pk,
                   std::string *error) {
  std::vector<std::vector<unsigned char>> seeds;
  if (!ReadKeyLines(path, kSecretPrefix, crypto_sign_SEEDBYTES, &seeds, error)) return false;
  if (seeds.size() != 1) {
    *error = std::string(path) + " holds more than one secret key";
    return false;
  }
  crypto_sign_seed_keypair(pk->bytes, sk, seeds[0].data());
  sodium_memzero(seeds[0].data(), seeds[0].size());
  return true;
}

bool HashInput(const ManifestInput &in, unsigned char *digest, std::string *error) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  if (in.file == nullptr) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(in.bytes->data()),
                              in.bytes->size());
  } else {
    const off_t start = ftello(in.file);
    std::vector<unsigned char> block(kHashBlock);
    int64_t left = in.size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(
          left < static_cast<int64_t>(block.size()) ? left : static_cast<int64_t>(block.size()));
      const size_t got = fread(block.data(), 1, want, in.file);
      crypto_hash_sha256_update(&state, block.data(), got);
      left -= static_cast<int64_t>(got);
      if (got < want) {
        *error = std::string(in.tag) + ": the input ends before its " + std::to_string(in.size) +
                 " bytes";
        return false;
      }
    }
    if (start < 0 || fseeko(in.file, start, SEEK_SET) != 0) {
      *error = std::string(in.tag) + ": cannot read the input again";
      return false;
    }
  }
  crypto_hash_sha256_final(&state, digest);
  return true;
}

// Creates `path` for writing with `mode`, never over an existing file.
FILE *CreateNew(const char *path, mode_t mode, std::string *error) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    *error = std::string("cannot create ") + path + ": " + strerror(errno);
    return nullptr;
  }
  // Whatever the umask let through, a secret key is for its owner alone.
  if (fchmod(fd, mode) != 0) {
    *error = std::string("cannot set the mode of ") + path + ": " + strerror(errno);
    close(fd);
    unlink(path);
    return nullptr;
  }
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    *error = std::string("cannot write ") + path + ": " + strerror(errno);
    close(fd);
    unlink(path);
  }
  return f;
}

const cli::Command kKeygen = {
    "updpkg",
    "keygen",
    "SECRET PUBLIC",
    "Makes a new Ed25519 key pair: SECRET (mode 0600) signs packages with create --sign and\n"
    "stays on the signing machine; PUBLIC goes into the updater's build (UPDATER_PUBLIC_KEYS)\n"
    "and to check --key. Neither file may exist yet.",
    {}};

const cli::Command kCheck = {
    "updpkg",
    "check",
    "PKG",
    "Checks the manifest of PKG (\"-\": standard input) as the updater does: its structure,\n"
    "every payload's SHA-256 and, with --key, a signature by one of the keys. Status 0 only\n"
    "when all hold; 1 when something fails or there is no manifest; 3 when it is signed and\n"
    "no --key was given.",
    {{"key", 0, "PUBLIC", "a public key file (updpkg keygen); may be given more than once"},
     {"json", 0, nullptr, "one JSON object (README: updpkg check --json)"},
     {"quiet", 'q', nullptr, "no progress on a terminal"}}};

}  // namespace

int ManifestLength(int count, bool isSigned) {
  return kManifestHeadBytes + kManifestEntryBytes * count + (isSigned ? kSignatureBytes : 0);
}

bool ReadPublicKeys(const char *path, std::vector<PublicKey> *keys, std::string *error) {
  std::vector<std::vector<unsigned char>> lines;
  if (!ReadKeyLines(path, kPublicPrefix, kPublicKeyBytes, &lines, error)) return false;
  for (const auto &line : lines) {
    PublicKey key;
    memcpy(key.bytes, line.data(), kPublicKeyBytes);
    keys->push_back(key);
  }
  return true;
}

bool MakeManifest(const std::vector<ManifestInput> &inputs, int32_t extraLength,
                  const char *secretKeyPath, std::string *encoded, std::string *error) {
  if (inputs.empty() || inputs.size() > static_cast<size_t>(kManifestMaxEntries)) {
    *error = "a manifest lists 1 to " + std::to_string(kManifestMaxEntries) + " records, not " +
             std::to_string(inputs.size()) + " (--no-manifest writes a package without one)";
    return false;
  }
  // Every offset and size is a signed 32-bit field: refuse what would wrap,
  // before any input is read.
  int64_t end = kPackageHeaderBytes + static_cast<int64_t>(extraLength);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ManifestInput &in = inputs[i];
    const int64_t payload = end + kRecordHeadBytes;
    if (extraLength < 0 || in.size < 0 || payload + in.size > kMaxPackageBytes) {
      *error = "record " + std::to_string(i + 1) + " (" + in.tag + "): its payload of " +
               std::to_string(in.size) + " bytes at byte " + std::to_string(payload) +
               " does not end within the " + std::to_string(kMaxPackageBytes) +
               " bytes that a package's 32-bit offsets and sizes reach";
      return false;
    }
    end = payload + in.size;
  }
  Manifest m;
  m.count = static_cast<int>(inputs.size());
  m.flags = secretKeyPath != nullptr ? kManifestSigned : 0;
  int64_t at = kPackageHeaderBytes + static_cast<int64_t>(extraLength);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ManifestInput &in = inputs[i];
    ManifestEntry &e = m.entries[i];
    memset(e.tag, 0, sizeof e.tag);
    memcpy(e.tag, in.tag, strnlen(in.tag, sizeof e.tag));
    e.version = in.version;
    e.size = static_cast<int32_t>(in.size);
    e.offset = static_cast<int32_t>(at + kRecordHeadBytes);
    if (!HashInput(in, e.digest, error)) return false;
    at += kRecordHeadBytes + in.size;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(m.EncodedBytes()));
  EncodeManifest(m, bytes.data());
  if (secretKeyPath != nullptr) {
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    PublicKey pk;
    if (!ReadSecretKey(secretKeyPath, sk, &pk, error)) return false;
    crypto_sign_detached(m.signature, nullptr, bytes.data(), static_cast<size_t>(m.SignedBytes()),
                         sk);
    sodium_memzero(sk, sizeof sk);
    EncodeManifest(m, bytes.data());
  }
  encoded->assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return true;
}

ManifestSummary SummarizeManifest(FILE *package, const std::vector<PublicKey> &keys) {
  ManifestSummary s;
  ManifestCheck check;
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  // Without keys the check does not look at the signature; list still tells
  // whether there is one.
  const int rc = CheckPackageManifest(package, set, &check);
  s.present = check.hasManifest;
  s.signaturePresent = check.signaturePresent;
  s.signatureVerified = check.signedBy >= 0;
  s.valid = rc == 1;
  if (!s.present) {
    s.text = "manifest: none";
  } else if (rc == 1) {
    s.text = std::string("manifest: ") + check.message;
  } else {
    s.text = std::string("manifest: fails: ") + check.message;
  }
  return s;
}

int UpdpkgKeygen(int argc, char **argv) {
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kKeygen, argc, argv, [](int, const char *) { return std::string(); }, &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 2) return cli::UsageError(kKeygen, "SECRET and PUBLIC are needed");
  const char *secretPath = operands[0];
  const char *publicPath = operands[1];
  if (strcmp(secretPath, publicPath) == 0) {
    return cli::UsageError(kKeygen, "SECRET and PUBLIC must be two files");
  }
  if (sodium_init() < 0) return cli::Fail("updpkg", cli::kExitError, "libsodium cannot start");
  // Neither file is overwritten: test both before making either.
  for (const char *path : {secretPath, publicPath}) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      return cli::Fail("updpkg", cli::kExitError, "%s exists: keygen never overwrites a key", path);
    }
  }
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  PublicKey pk;
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk.bytes, sk, seed);
  sodium_memzero(sk, sizeof sk);
  const std::string fingerprint = Fingerprint(pk);

  std::string error;
  FILE *secret = CreateNew(secretPath, 0600, &error);
  if (secret == nullptr) {
    sodium_memzero(seed, sizeof seed);
    return cli::Fail("updpkg", cli::kExitError, "%s", error.c_str());
  }
  HexText seedHex(seed, sizeof seed);
  sodium_memzero(seed, sizeof seed);
  const bool secretOk =
      fprintf(secret,
              "# updpkg secret key %s: signs update packages; keep it on the signing machine\n"
              "%s%s\n",
              fingerprint.c_str(), kSecretPrefix, seedHex.text) > 0;
  sodium_memzero(seedHex.text, sizeof seedHex.text);
  if (fclose(secret) != 0 || !secretOk) {
    unlink(secretPath);
    return cli::Fail("updpkg", cli::kExitError, "cannot write %s", secretPath);
  }
  FILE *pub = CreateNew(publicPath, 0644, &error);
  const bool publicOk =
      pub != nullptr && fprintf(pub, "# updpkg public key %s\n%s%s\n", fingerprint.c_str(),
                                kPublicPrefix, HexText(pk.bytes, sizeof pk.bytes).text) > 0;
  if (pub == nullptr || fclose(pub) != 0 || !publicOk) {
    if (pub != nullptr) unlink(publicPath);
    unlink(secretPath);
    return cli::Fail(
        "updpkg", cli::kExitError, "%s",
        error.empty() ? (std::string("cannot write ") + publicPath).c_str() : error.c_str());
  }
  printf("key %s: secret key in %s (mode 0600), public key in %s\n", fingerprint.c_str(),
         secretPath, publicPath);
  return cli::kExitOk;
}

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

int UpdpkgCheck(int argc, char **argv) {
  std::vector<const char *> keyFiles;
  bool asJson = false, quiet = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kCheck, argc, argv,
      [&](int index, const char *value) -> std::string {
        if (index == 0) {
          keyFiles.push_back(value);
        } else {
          (index == 1 ? asJson : quiet) = true;
        }
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(kCheck, "one PKG is needed");
  std::vector<PublicKey> keys;
  if (!ReadPublicKeyFiles(keyFiles, &keys)) return cli::kExitError;
  const char *path = operands[0];
  FILE *f = cli::OpenInput(path);
  if (f == nullptr) {
    return cli::Fail("updpkg", cli::kExitError, "cannot open %s: %s", path, strerror(errno));
  }
  struct stat st;
  const uint64_t bytes = fstat(fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  cli::Progress progress("updpkg check", bytes, quiet);
  f = cli::CountReads(f, &progress);
  if (f == nullptr) return cli::Fail("updpkg", cli::kExitError, "cannot read %s", path);
  ManifestCheck check;
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  const int rc = CheckPackageManifest(f, set, &check);
  fclose(f);
  progress.Done();
  std::string text;
  int status = cli::kExitOk;
  if (!check.hasManifest) {
    text = "no manifest: nothing vouches for its contents";
    status = cli::kExitError;
  } else if (rc != 1) {
    text = std::string("fails: ") + check.message;
    status = cli::kExitError;
  } else {
    text = check.message;
    if (check.signaturePresent && keys.empty()) status = updpkg_status::kWarned;
  }
  if (asJson) {
    nlohmann::ordered_json out;
    out["package"] = path;
    out["manifest"] = check.hasManifest;
    out["valid"] = check.hasManifest && rc == 1;
    out["signed"] = check.signaturePresent;
    out["signedBy"] =
        check.signedBy >= 0 ? nlohmann::ordered_json(check.signedBy) : nlohmann::ordered_json();
    out["message"] = text;
    out["status"] = status;
    printf("%s\n", out.dump(2).c_str());
  } else {
    printf("%s: %s\n", path, text.c_str());
  }
  return status;
}
