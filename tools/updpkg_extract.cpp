// updpkg extract [--force] [--quiet] PKG TAG OUT: the payload the updater
// would take for TAG, written beside OUT and renamed into place when whole.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/update_package.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_compress.h"
#include "tools/updpkg_files.h"
#include "tools/updpkg_status.h"

namespace {

using cli::File;
using cli::kExitError;
using cli::kExitOk;
using updpkg::CopyBytes;
using updpkg::FileId;
using updpkg::IdOfFile;
using updpkg::ModuleByTag;
using updpkg::Output;
using updpkg::ReadQuietly;

// Declared ahead because the table and the body need each other: kExtract holds Extract, and
// Extract passes kExtract to the parser and to its usage errors.
int Extract(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kExtract = {
    "updpkg",
    "extract",
    "PKG TAG OUT",
    "Writes the payload that the updater would take for TAG from PKG into OUT\n"
    "(\"-\": standard input and output). Refuses an existing OUT unless --force, and PKG\n"
    "itself always.",
    {{"force", 0, nullptr, "replace an existing OUT"},
     {"quiet", 'q', nullptr, "no progress on a terminal"}},
    Extract};

namespace {

int Extract(int argc, char **argv) {
  bool force = false, quiet = false;
  std::vector<const char *> operands;
  // index is the switch's place in kExtract's table: 0 sets force, any other sets quiet, so a
  // change to the table's order or length must be made here too. A result of 0 or more is an exit
  // status and ends the command.
  const int parsed = cli::Parse(
      updpkg::kExtract, argc, argv,
      [&](int index, const char *) {
        (index == 0 ? force : quiet) = true;
        return std::string();
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 3) return cli::UsageError(updpkg::kExtract, "PKG, TAG and OUT are needed");
  const char *path = operands[0];
  const ModuleInfo *module = ModuleByTag(operands[1]);
  if (module == nullptr) {
    return cli::UsageError(updpkg::kExtract, "unknown tag '%s' (%s)", operands[1],
                           device_reader::ModuleTags().c_str());
  }
  File f(cli::OpenInput(path));
  if (f.get() == nullptr)
    return cli::Fail("updpkg", kExitError, "cannot open %s: %s", path, strerror(errno));
  if (updpkg::IsFolder(f.get()))
    return cli::Fail("updpkg", kExitError, "%s is a folder, not a package", path);
  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);
  ManifestCheck check;
  const bool compressed = AdoptCompressedForDesk(f.get(), &reader, &check);
  // Looked up after AdoptCompressedForDesk has had the reader. e refers into reader and is no
  // copy.
  const UpdatePackageInfoGetter::Package &e = reader.GetRecord(module->slot);
  // Every record the reader takes has its payload at 52 or beyond.
  if (e.offset == 0)
    return cli::Fail("updpkg", updpkg_status::kFinding, "%s has no %s record", path, module->tag);
  // CopyBytes takes a negative count as nothing left to copy, so without this test OUT would be
  // committed empty with status 0.
  if (e.size < 0) {
    return cli::Fail("updpkg", updpkg_status::kFinding,
                     "the %s record of %s has a negative size (%d)", module->tag, path, e.size);
  }

  // A payload cut short is said before OUT is looked at.
  if (!compressed && fseeko(f.get(), 0, SEEK_END) == 0) {
    // With a file of 1000 bytes and a payload of 200 at 900, 100 are present and the record is
    // refused. An offset past the end gives a negative difference, counted as 0. Where the seek
    // fails, the test is skipped and the copy finds the short end itself.
    const int64_t present = std::max<int64_t>(0, ftello(f.get()) - e.offset);
    if (present < e.size) {
      return cli::Fail("updpkg", updpkg_status::kFinding,
                       "the %s payload runs past the end of %s (%" PRId64 " of %d bytes)",
                       module->tag, path, present, e.size);
    }
  }
  Output output(operands[2]);
  FileId id;
  std::vector<FileId> inputIds;
  // The package is known by device and inode, so OUT is refused also when it is a hard link or
  // another path to PKG.
  if (IdOfFile(f.get(), &id)) inputIds.push_back(id);
  // Check prints its own reason, so the status is enough here; Open leaves its reason in error().
  if (!output.Check(force, inputIds)) return kExitError;
  if (!output.Open()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  cli::Progress progress("updpkg extract", static_cast<uint64_t>(e.size), quiet);
  // Release gives up the stream to CountReads and f takes the one that comes back, which the copy
  // then reads through.
  f.Reset(cli::CountReads(f.Release(), &progress));
  if (f.get() == nullptr) return cli::Fail("updpkg", kExitError, "cannot read %s", path);
  // A compressed payload is written plain, as the updater writes it.
  File plain;
  if (compressed) {
    std::string error;
    plain.Reset(PlainPayload(f.get(), check.manifest, module->slot, &error));
    if (plain.get() == nullptr) {
      return cli::Fail("updpkg", kExitError, "the %s payload of %s: %s", module->tag, path,
                       error.c_str());
    }
  }
  // The plain stream holds the payload from its byte 0, the package holds it at e.offset; e.size
  // is the length to write in both cases.
  FILE *source = compressed ? plain.get() : f.get();
  int64_t copied = 0;
  if (fseeko(source, compressed ? 0 : e.offset, SEEK_SET) != 0 ||
      !CopyBytes(source, output.get(), e.size, &copied)) {
    // CopyBytes returns false for a failed write, a failed read and an early end alike. The
    // streams' error flags tell them apart, and with neither set the source was too short.
    if (ferror(output.get())) {
      return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                       strerror(errno));
    }
    if (ferror(f.get())) return cli::Fail("updpkg", kExitError, "cannot read %s", path);
    return cli::Fail("updpkg", updpkg_status::kFinding,
                     "the %s payload runs past the end of %s (%" PRId64 " of %d bytes)",
                     module->tag, path, copied, e.size);
  }
  // OUT gets its name here. A return before this line leaves the hidden file to Output's
  // destructor, which removes it.
  if (!output.Commit()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  return kExitOk;
}

}  // namespace
