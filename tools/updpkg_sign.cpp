// updpkg sign --sign SECRET [--force] [--quiet] PKG [OUT]: PKG with its
// manifest signed by SECRET, an existing signature replaced. The payloads are
// copied as they are and not hashed again into the manifest: the manifest's
// digests already vouch for them, and the check before and after the copy
// makes sure they still hold. The signed manifest takes the zeros after the
// manifest; where fewer than 64 are there, the extra header grows by what
// they lack and everything after them moves by as much (the entries' offsets
// with it): the records, and a compressed package's records that stand at
// the end of the extra bytes. Without OUT, PKG itself is replaced.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/package_format.h"
#include "package/manifest.h"
#include "tools/cli.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_files.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"

namespace {

using cli::File;
using cli::kExitError;
using cli::kExitOk;
using updpkg::FileId;

int Sign(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kSign = {
    "updpkg",
    "sign",
    "PKG [OUT]",
    "Signs the manifest of PKG (\"-\": standard input, then OUT is needed) with the secret\n"
    "key, replacing a signature it has, and writes the package to OUT (\"-\": standard\n"
    "output) or, without OUT, over PKG. The payloads are copied as they are: the manifest\n"
    "must hold and have a block table. Refuses an existing OUT unless --force, and PKG or\n"
    "the key as OUT always.",
    {{"sign", 0, "SECRET_KEY_FILE", "the secret key to sign with (updpkg keygen); needed"},
     {"force", 0, nullptr, "replace an existing OUT"},
     {"quiet", 'q', nullptr, "no progress on a terminal"}},
    Sign,
    "--sign SECRET_KEY_FILE [--force] [--quiet]"};

namespace {

// The package's file layout as sign rewrites it.
struct Layout {
  int32_t oldExtra = 0;
  int32_t newExtra = 0;
  int64_t keptAt = 0;     // where what follows the manifest's zeros begins in PKG
  int64_t keptBytes = 0;  // from there to the end of PKG, copied as it is
};

// The bytes from the first extra header byte to the end of the manifest's
// zeros: up to the first compressed record, else all the extra bytes.
int64_t RoomForManifest(const Manifest &m, int32_t extra) {
  int64_t room = extra;
  for (int i = 0; m.IsCompressed() && i < m.count; ++i) {
    room = std::min<int64_t>(room,
                             int64_t{m.entries[i].offset} - kRecordHeadBytes - kPackageHeaderBytes);
  }
  return room;
}

// The check every reader makes, without keys: 1 when the manifest holds,
// else the status with the reason said.
int CheckManifest(FILE *f, const char *path, ManifestCheck *check) {
  const KeySet none = {nullptr, 0};
  const int rc = CheckPackageManifest(f, none, check);
  if (rc == kErrNoMemory) return cli::Fail("updpkg", kExitError, "%s: %s", path, check->message);
  if (!check->hasManifest) {
    return cli::Fail("updpkg", updpkg_status::kFinding,
                     "%s has no manifest to sign (updpkg create makes one unless --no-manifest)",
                     path);
  }
  if (rc != 1) {
    return cli::Fail("updpkg", updpkg_status::kFinding, "%s: the manifest fails: %s", path,
                     check->message);
  }
  if (!check->manifest.HasBlockDigests()) {
    return cli::Fail("updpkg", updpkg_status::kFinding,
                     "%s: the manifest has no block table, which a keyed updater needs (updpkg "
                     "create without --no-block-digests makes one)",
                     path);
  }
  return 1;
}

int Sign(int argc, char **argv) {
  const char *secret = nullptr;
  bool force = false, quiet = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      updpkg::kSign, argc, argv,
      [&](int index, const char *value) {
        if (index == 0) {
          secret = value;
        } else {
          (index == 1 ? force : quiet) = true;
        }
        return std::string();
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (secret == nullptr) return cli::UsageError(updpkg::kSign, "--sign SECRET_KEY_FILE is needed");
  if (operands.empty() || operands.size() > 2)
    return cli::UsageError(updpkg::kSign, "PKG and at most one OUT are needed");
  const char *path = operands[0];
  const bool inPlace = operands.size() == 1;
  if (inPlace && cli::IsStream(path))
    return cli::UsageError(updpkg::kSign, "standard input is signed into an OUT: give OUT");
  if (inPlace && force)
    return cli::UsageError(updpkg::kSign, "--force replaces an existing OUT: none is given");
  const std::string out = inPlace ? path : operands[1];

  File f(cli::OpenInput(path));
  if (f.get() == nullptr)
    return cli::Fail("updpkg", kExitError, "cannot open %s: %s", path, strerror(errno));
  if (updpkg::IsFolder(f.get()))
    return cli::Fail("updpkg", kExitError, "%s is a folder, not a package", path);
  int64_t size = 0;
  if (!updpkg::FileSize(f.get(), &size))
    return cli::Fail("updpkg", kExitError, "%s is not a regular file", path);

  // OUT is looked at before the work: a refusal costs nothing.
  updpkg::Output output(out);
  std::vector<FileId> inputs;
  FileId id;
  if (updpkg::IdOfPath(secret, &id)) inputs.push_back(id);
  if (!inPlace && updpkg::IdOfFile(f.get(), &id)) inputs.push_back(id);
  if (!output.Check(force || inPlace, inputs)) return kExitError;

  // Read twice (the check, the copy) and the copy once more (its check).
  cli::Progress progress("updpkg sign", static_cast<uint64_t>(size) * 3, quiet);
  f.Reset(cli::CountReads(f.Release(), &progress));
  if (f.get() == nullptr) return cli::Fail("updpkg", kExitError, "cannot read %s", path);
  ManifestCheck check;
  const int held = CheckManifest(f.get(), path, &check);
  if (held != 1) return held;

  unsigned char header[kPackageHeaderBytes];
  if (fseeko(f.get(), 0, SEEK_SET) != 0 ||
      fread(header, 1, sizeof header, f.get()) != sizeof header)
    return cli::Fail("updpkg", kExitError, "cannot read %s", path);
  Layout layout;
  layout.oldExtra = static_cast<int32_t>(GetLe32(header + kPackageHeaderDataBytes));
  layout.newExtra = layout.oldExtra;

  Manifest &m = check.manifest;
  const int signedLength =
      ManifestBytesFor(m.flags | kManifestSigned, m.count, m.blockCount, m.cardFileCount);
  const int64_t room = RoomForManifest(m, layout.oldExtra);
  // The source's zeros after the signed manifest are copied with the rest.
  layout.keptAt = kPackageHeaderBytes + std::max<int64_t>(room, signedLength);
  if (signedLength > room) {
    const int32_t grow = static_cast<int32_t>(signedLength - room);
    layout.keptAt = kPackageHeaderBytes + room;
    if (size + grow > kMaxPackageBytes) {
      return cli::Fail("updpkg", kExitError,
                       "%s: the signature needs %" PRId32
                       " more header bytes, and the package "
                       "would pass the %" PRId64 " bytes its 32-bit offsets reach",
                       path, grow, kMaxPackageBytes);
    }
    layout.newExtra = layout.oldExtra + grow;
    for (int i = 0; i < m.count; ++i) m.entries[i].offset += grow;
    PutLe32(header + kPackageHeaderDataBytes, static_cast<uint32_t>(layout.newExtra));
  }
  layout.keptBytes = size - layout.keptAt;
  std::vector<unsigned char> encoded;
  PublicKey signer;
  std::string error;
  if (!SignManifest(secret, &m, &encoded, &signer, &error))
    return cli::Fail("updpkg", kExitError, "%s", error.c_str());

  if (!output.Open()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  FILE *o = output.get();
  int64_t copied = 0;
  if (fwrite(header, 1, sizeof header, o) != sizeof header ||
      fwrite(encoded.data(), 1, encoded.size(), o) != encoded.size() ||
      fseeko(f.get(), layout.keptAt, SEEK_SET) != 0 ||
      !updpkg::CopyBytes(f.get(), o, layout.keptBytes, &copied) || fflush(o) != 0) {
    if (ferror(f.get()) || copied < layout.keptBytes) {
      return cli::Fail("updpkg", kExitError, "cannot read %s (or it changed while it was read)",
                       path);
    }
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                     strerror(errno));
  }
  // The copy checked with the signer's key before it takes OUT's name: a
  // package that changed while it was read is never put in place.
  if (!cli::IsStream(out.c_str())) {
    File written(fopen(output.temp().c_str(), "rb"));
    if (written.get() == nullptr)
      return cli::Fail("updpkg", kExitError, "cannot read back %s: %s", out.c_str(),
                       strerror(errno));
    written.Reset(cli::CountReads(written.Release(), &progress));
    const KeySet key = {&signer, 1};
    ManifestCheck again;
    if (written.get() == nullptr || CheckPackageManifest(written.get(), key, &again) != 1) {
      return cli::Fail("updpkg", kExitError,
                       "the signed copy of %s does not hold (%s): %s is left as it was", path,
                       written.get() == nullptr ? "cannot read it" : again.message, out.c_str());
    }
  }
  progress.Done();
  if (!output.Commit()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  fprintf(cli::IsStream(out.c_str()) ? stderr : stdout, "%s: signed by key %s\n", out.c_str(),
          FingerprintOf(signer).c_str());
  return kExitOk;
}

}  // namespace
