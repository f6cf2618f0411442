// updpkg keygen SECRET PUBLIC: a new Ed25519 key pair, SECRET (mode 0600) for
// the machine that signs, PUBLIC for the updater's build. Neither file is
// overwritten. Key files are text: "updpkg-public-key ed25519 " or
// "updpkg-secret-key ed25519 " and 64 hex digits (the secret key's 32-byte
// seed) a line; lines starting with '#' and blank lines are skipped. Keys are
// only ever shown by their fingerprints.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "tools/cli.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_manifest.h"

namespace {

std::string Fingerprint(const PublicKey &key) {
  char text[17];
  KeyFingerprint(key, text);
  return text;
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

int Keygen(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kKeygen = {
    "updpkg",
    "keygen",
    "SECRET PUBLIC",
    "Makes a new Ed25519 key pair: SECRET (mode 0600) signs packages with create --sign and\n"
    "stays on the signing machine; PUBLIC goes into the updater's build (UPDATER_PUBLIC_KEYS)\n"
    "and to check --key. Neither file may exist yet.",
    {},
    Keygen};

namespace {

int Keygen(int argc, char **argv) {
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      updpkg::kKeygen, argc, argv, [](int, const char *) { return std::string(); }, &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 2) return cli::UsageError(updpkg::kKeygen, "SECRET and PUBLIC are needed");
  const char *secretPath = operands[0];
  const char *publicPath = operands[1];
  if (strcmp(secretPath, publicPath) == 0) {
    return cli::UsageError(updpkg::kKeygen, "SECRET and PUBLIC must be two files");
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
              fingerprint.c_str(), kSecretKeyLinePrefix, seedHex.text) > 0;
  sodium_memzero(seedHex.text, sizeof seedHex.text);
  if (fclose(secret) != 0 || !secretOk) {
    unlink(secretPath);
    return cli::Fail("updpkg", cli::kExitError, "cannot write %s", secretPath);
  }
  FILE *pub = CreateNew(publicPath, 0644, &error);
  const bool publicOk =
      pub != nullptr && fprintf(pub, "# updpkg public key %s\n%s%s\n", fingerprint.c_str(),
                                kPublicKeyLinePrefix, HexText(pk.bytes, sizeof pk.bytes).text) > 0;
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

}  // namespace
