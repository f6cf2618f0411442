// updpkg list [--json] [--key PUBLIC]... PKG: the records of a package as the
// updater's reader finds them, whether each fits its region and which one the
// reader takes, the manifest and signature, and warnings about what would go
// wrong.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/update_package.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/package_scan.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_compress.h"
#include "tools/updpkg_files.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"

namespace {

using cli::File;
using cli::kExitError;
using cli::kExitOk;
using updpkg::ReadQuietly;

int List(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kList = {
    "updpkg",
    "list",
    "PKG",
    "Lists the records of the package PKG (\"-\": standard input) as the updater's reader\n"
    "finds them, whether a manifest and a signature are there and hold, and warns about what\n"
    "would go wrong. Status 3 when it warns.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg list --json)"},
     {"key", 0, "PUBLIC", "verify the signature with this public key file (more than once: any)",
      true}},
    List};

namespace {

// The order of the tests matters: a cut record is named first, and a negative size must be caught
// before the cast, which would turn -1 into a huge number and call it too long. A size equal to
// the limit fits, and so does 0.
const char *RegionWord(const package_scan::Record &r) {
  if (!r.complete) return "cut";
  if (r.size < 0) return "no data";
  return static_cast<uint64_t>(r.size) <= package_scan::RegionLimit(*r.module) ? "fits"
                                                                               : "too long";
}

int List(int argc, char **argv) {
  bool json = false;
  std::vector<const char *> keyFiles;
  std::vector<const char *> operands;
  // index follows the order of kList's table: 0 is --json, and the rest is --key, which may come
  // more than once. The key paths are just collected here and read when the whole command line has
  // been accepted.
  const int parsed = cli::Parse(
      updpkg::kList, argc, argv,
      [&](int index, const char *value) -> std::string {
        if (index == 0) {
          json = true;
        } else {
          keyFiles.push_back(value);
        }
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(updpkg::kList, "one PKG is needed");
  std::vector<PublicKey> keys;
  // The reason has already been printed for the file that failed. Keys come before the package, so
  // a bad key file stops the command before PKG is opened.
  if (!ReadPublicKeyFiles(keyFiles, &keys)) return kExitError;
  const char *path = operands[0];
  File f(cli::OpenInput(path));
  if (f.get() == nullptr)
    return cli::Fail("updpkg", kExitError, "cannot open %s: %s", path, strerror(errno));
  package_scan::Listing l;
  if (!package_scan::Scan(f.get(), &l))
    return cli::Fail("updpkg", kExitError, "%s is not a regular file", path);

  UpdatePackageInfoGetter reader;
  // The package is read twice, by Scan for the listing and by the updater's reader for what it
  // would take; the loop below holds one against the other.
  ReadQuietly(f.get(), &reader);

  // The record of each slot that the reader keeps: the last one.
  int used[kModuleCount];
  // -1 stands for a slot without a record. Later records overwrite earlier ones: with records 1
  // and 3 for one slot, used ends as 2, the index of the third.
  for (int &u : used) u = -1;
  for (size_t i = 0; i < l.records.size(); ++i)
    used[l.records[i].module->slot] = static_cast<int>(i);
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const UpdatePackageInfoGetter::Package &e = reader.GetRecord(slot);
    // A slot without a record must be all zeros in the reader, and any other must match its last
    // record in version, size and offset. A difference ends the command with an error, before
    // anything is listed, because the table could not be relied on to show what the updater does.
    const bool agrees = used[slot] < 0 ? e.version == 0 && e.size == 0 && e.offset == 0
                                       : e.version == l.records[used[slot]].version &&
                                             e.size == l.records[used[slot]].size &&
                                             e.offset == l.records[used[slot]].readerOffset;
    if (!agrees) {
      return cli::Fail("updpkg", kExitError, "%s: the reader and this listing disagree about %s",
                       path, kModules[slot].tag);
    }
  }
  const ManifestSummary manifest = SummarizeManifest(f.get(), keys);
  // A manifest that fails becomes a warning and so changes the status below. A package without a
  // manifest adds no warning here.
  if (manifest.present && !manifest.valid) l.warnings.push_back(manifest.text);
  // Set after the last warning is added, so that the JSON field, the text form and the exit status
  // agree.
  const int status = l.warnings.empty() ? kExitOk : updpkg_status::kFinding;
  const int oem = used[kSlotOEMInfo];

  if (json) {
    nlohmann::ordered_json out;
    out["schema"] = cli::kJsonSchema;
    out["package"] = path;
    out["bytes"] = l.fileSize;
    out["extraLength"] = l.extraLength;
    out["records"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < l.records.size(); ++i) {
      const package_scan::Record &r = l.records[i];
      nlohmann::ordered_json j;
      // Counted from 1, as in the text table, while used holds indexes from 0.
      j["index"] = i + 1;
      j["tag"] = package_scan::ShowWord(r.word);
      j["module"] = r.module->name;
      j["version"] = r.version;
      j["bytes"] = r.size;
      j["offset"] = r.readerOffset;
      j["region"] = RegionWord(r);
      j["used"] = used[r.module->slot] == static_cast<int>(i);
      if (r.module->slot == kSlotOEMInfo) j["project"] = r.project;
      out["records"].push_back(j);
    }
    // JSON null when the package has no OEM info record; otherwise the project of the one that the
    // reader keeps.
    out["packageProject"] = oem >= 0 ? nlohmann::ordered_json(l.records[oem].project) : nullptr;
    out["manifest"] = manifest.json;
    out["warnings"] = l.warnings;
    out["status"] = status;
    printf("%s\n", out.dump(2).c_str());
    return status;
  }

  printf("%s: %" PRId64 " bytes, extraLength %" PRId32 ", %zu record%s\n", path, l.fileSize,
         l.extraLength, l.records.size(), l.records.size() == 1 ? "" : "s");
  if (!l.records.empty()) {
    printf("%3s  %-8s %-13s %11s %11s %11s  %-8s %s\n", "#", "tag", "module", "version", "size",
           "offset", "region", "used");
    for (size_t i = 0; i < l.records.size(); ++i) {
      const package_scan::Record &r = l.records[i];
      char usedText[32];
      if (used[r.module->slot] == static_cast<int>(i)) {
        snprintf(usedText, sizeof(usedText), "yes");
      } else {
        // The longest int makes a text of 20 characters, which fits the 32 bytes with its NUL. A
        // record can lose just to a later one of its own slot, so used is not -1 here.
        snprintf(usedText, sizeof(usedText), "no, #%d wins", used[r.module->slot] + 1);
      }
      printf("%3zu  %-8s %-13s %11" PRId32 " %11" PRId32 " %11" PRId32 "  %-8s %s\n", i + 1,
             package_scan::ShowWord(r.word).c_str(), r.module->name, r.version, r.size,
             r.readerOffset, RegionWord(r), usedText);
    }
  }
  if (oem >= 0)
    printf("project \"%s\" (OEM info of #%d)\n", l.records[oem].project.c_str(), oem + 1);
  // The text of a failing manifest is left out because it is among the warnings printed below.
  if (!manifest.present || manifest.valid) printf("%s\n", manifest.text.c_str());
  for (const std::string &line : manifest.tables) printf("  %s\n", line.c_str());
  for (const std::string &w : l.warnings) printf("warning: %s\n", w.c_str());
  return status;
}

}  // namespace
