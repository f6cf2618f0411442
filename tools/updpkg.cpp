// updpkg: makes and reads update packages. The table of its commands
// (tools/updpkg_commands.h), its notes and its exit statuses; the dispatcher
// (tools/dispatcher.h) runs a command and makes the overview of them.
//
// "-" as a package or input file is standard input, as OUT standard output.
// An error is one line on standard error. create and extract write a file
// beside OUT and rename it, so that a failure leaves no partial OUT; they
// refuse an existing OUT unless --force, and never write over one of their
// own inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/package_format.h"
#include "package/update_package.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/dispatcher.h"
#include "tools/package_scan.h"
#include "tools/run_endings.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_files.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"

namespace {

using cli::File;
using cli::kExitError;
using cli::kExitOk;
using cli::kExitUsage;
using updpkg::CopyBytes;
using updpkg::FileId;
using updpkg::IdOfFile;
using updpkg::ModuleByTag;
using updpkg::Output;
using updpkg::ReadQuietly;

// ---- list ------------------------------------------------------------------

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
  if (!ReadPublicKeyFiles(keyFiles, &keys)) return kExitError;
  const char *path = operands[0];
  File f(cli::OpenInput(path));
  if (f.get() == nullptr)
    return cli::Fail("updpkg", kExitError, "cannot open %s: %s", path, strerror(errno));
  package_scan::Listing l;
  if (!package_scan::Scan(f.get(), &l))
    return cli::Fail("updpkg", kExitError, "%s is not a regular file", path);

  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);

  // The record of each slot that the reader keeps: the last one.
  int used[kModuleCount];
  for (int &u : used) u = -1;
  for (size_t i = 0; i < l.records.size(); ++i)
    used[l.records[i].module->slot] = static_cast<int>(i);
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const UpdatePackageInfoGetter::Package &e = reader.GetRecord(slot);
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
  if (manifest.present && !manifest.valid) l.warnings.push_back(manifest.text);
  const int status = l.warnings.empty() ? kExitOk : updpkg_status::kWarned;
  const int oem = used[kSlotOEMInfo];

  if (json) {
    nlohmann::ordered_json out;
    out["package"] = path;
    out["bytes"] = l.fileSize;
    out["extraLength"] = l.extraLength;
    out["records"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < l.records.size(); ++i) {
      const package_scan::Record &r = l.records[i];
      nlohmann::ordered_json j;
      j["index"] = i + 1;
      j["tag"] = package_scan::ShowWord(r.word);
      j["module"] = r.module->name;
      j["version"] = r.version;
      j["size"] = r.size;
      j["offset"] = r.readerOffset;
      j["region"] = RegionWord(r);
      j["used"] = used[r.module->slot] == static_cast<int>(i);
      if (r.module->slot == kSlotOEMInfo) j["project"] = r.project;
      out["records"].push_back(j);
    }
    out["project"] = oem >= 0 ? nlohmann::ordered_json(l.records[oem].project) : nullptr;
    nlohmann::ordered_json m;
    m["present"] = manifest.present;
    m["valid"] = manifest.valid;
    m["signed"] = manifest.signaturePresent;
    m["signatureVerified"] = manifest.signatureVerified;
    m["text"] = manifest.text;
    m["blockDigests"] = manifest.blockDigests
                            ? nlohmann::ordered_json{{"blockBytes", kBlockDigestBlockBytes},
                                                     {"count", manifest.blockCount}}
                            : nlohmann::ordered_json();
    m["cardFiles"] = nlohmann::ordered_json::array();
    for (const auto &f : manifest.cardFiles) {
      m["cardFiles"].push_back(nlohmann::ordered_json{{"name", f.first}, {"sha256", f.second}});
    }
    out["manifest"] = m;
    out["warnings"] = l.warnings;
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
        snprintf(usedText, sizeof(usedText), "no, #%d wins", used[r.module->slot] + 1);
      }
      printf("%3zu  %-8s %-13s %11" PRId32 " %11" PRId32 " %11" PRId32 "  %-8s %s\n", i + 1,
             package_scan::ShowWord(r.word).c_str(), r.module->name, r.version, r.size,
             r.readerOffset, RegionWord(r), usedText);
    }
  }
  if (oem >= 0)
    printf("project \"%s\" (OEM info of #%d)\n", l.records[oem].project.c_str(), oem + 1);
  if (!manifest.present || manifest.valid) printf("%s\n", manifest.text.c_str());
  for (const std::string &line : manifest.tables) printf("  %s\n", line.c_str());
  for (const std::string &w : l.warnings) printf("warning: %s\n", w.c_str());
  return status;
}

// ---- extract ---------------------------------------------------------------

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
  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);
  const UpdatePackageInfoGetter::Package &e = reader.GetRecord(module->slot);
  // Every record the reader takes has its payload at 52 or beyond.
  if (e.offset == 0)
    return cli::Fail("updpkg", kExitError, "%s has no %s record", path, module->tag);
  if (e.size < 0) {
    return cli::Fail("updpkg", kExitError, "the %s record of %s has a negative size (%d)",
                     module->tag, path, e.size);
  }

  // A payload cut short is said before OUT is looked at.
  if (fseeko(f.get(), 0, SEEK_END) == 0) {
    const int64_t present = std::max<int64_t>(0, ftello(f.get()) - e.offset);
    if (present < e.size) {
      return cli::Fail("updpkg", kExitError,
                       "the %s payload runs past the end of %s (%" PRId64 " of %d bytes)",
                       module->tag, path, present, e.size);
    }
  }
  Output output(operands[2]);
  FileId id;
  std::vector<FileId> inputIds;
  if (IdOfFile(f.get(), &id)) inputIds.push_back(id);
  if (!output.Check(force, inputIds)) return kExitError;
  if (!output.Open())
    return cli::Fail("updpkg", kExitError, "cannot create %s: %s", output.path().c_str(),
                     strerror(errno));
  cli::Progress progress("updpkg extract", static_cast<uint64_t>(e.size), quiet);
  f.Reset(cli::CountReads(f.Release(), &progress));
  if (f.get() == nullptr) return cli::Fail("updpkg", kExitError, "cannot read %s", path);
  int64_t copied = 0;
  if (fseeko(f.get(), e.offset, SEEK_SET) != 0 ||
      !CopyBytes(f.get(), output.get(), e.size, &copied)) {
    if (ferror(output.get())) {
      return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                       strerror(errno));
    }
    return cli::Fail("updpkg", kExitError,
                     "the %s payload runs past the end of %s (%" PRId64 " of %d bytes)",
                     module->tag, path, copied, e.size);
  }
  if (!output.Commit())
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", operands[2], strerror(errno));
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  cli::Tool tool = {
      "updpkg",
      {&updpkg::kCreate, &updpkg::kList, &updpkg::kExtract, &updpkg::kPlan, &updpkg::kVerify,
       &updpkg::kInfo, &updpkg::kCheck, &updpkg::kKeygen},
      "DEVICE is a device image or a devsim device folder; \"-\" is standard input or output.\n"
      "tags: " +
          device_reader::ModuleTags() + ". updpkg COMMAND --help tells more.\n",
      {{cli::kExitOk, "success"},
       {cli::kExitError,
        "an error of a file or of the machine (one line on standard error); "
        "check: a manifest that fails or is missing"},
       {cli::kExitUsage, "a usage error: the command line is wrong, nothing was done"},
       {updpkg_status::kWarned, "list or check warned, verify found a difference"}}};
  for (const RunEndingInfo &e : kRunEndings) {
    if (e.predicted)
      cli::AddStatus(&tool.statuses, e.status, std::string("plan predicts ") + e.name);
  }
  return cli::Dispatch(tool, argc, argv);
}
