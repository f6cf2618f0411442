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
using updpkg::FileSize;
using updpkg::IdOfFile;
using updpkg::IdOfPath;
using updpkg::ModuleByTag;
using updpkg::Output;
using updpkg::ReadQuietly;
using updpkg::WriteZeros;
// The layout's header sizes, in the 64-bit counts of this tool's arithmetic.
constexpr int64_t kHeaderBytes = kPackageHeaderBytes;
constexpr int64_t kHeaderDataBytes = kPackageHeaderDataBytes;

void PutSigned32(int32_t value, unsigned char *out) { PutLe32(out, static_cast<uint32_t>(value)); }

// ---- create ----------------------------------------------------------------

struct Input {
  const ModuleInfo *module;
  std::string path;
  int32_t version;
  int64_t size = 0;
  std::string bytes;  // the built OEM record, when path is empty
};

bool ParseInput(const char *arg, Input *in) {
  const char *eq = strchr(arg, '=');
  const char *colon = strrchr(arg, ':');
  if (eq == nullptr || colon == nullptr || colon < eq) {
    cli::Fail("updpkg", 0, "%s: a module is TAG=FILE:VERSION", arg);
    return false;
  }
  in->module = ModuleByTag(std::string(arg, eq));
  if (in->module == nullptr) {
    cli::Fail("updpkg", 0, "%s: unknown tag '%s' (%s)", arg, std::string(arg, eq).c_str(),
              device_reader::ModuleTags().c_str());
    return false;
  }
  in->path.assign(eq + 1, colon);
  if (in->path.empty()) {
    cli::Fail("updpkg", 0, "%s: no file given", arg);
    return false;
  }
  if (!cli::ParseInt32(colon + 1, &in->version)) {
    cli::Fail("updpkg", 0, "%s: version '%s' is not a signed 32-bit number", arg, colon + 1);
    return false;
  }
  return true;
}

const std::string kCreateSummary =
    "Makes the package OUT (\"-\": standard output) from module files (\"-\": standard input),\n"
    "the OEM info record first. Tags: " +
    device_reader::ModuleTags() +
    ". Refuses a module\n"
    "larger than its region, a tag given twice, a package without modules and an existing\n"
    "OUT unless --force, and an OUT that is one of its inputs always.";

int Create(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kCreate = {
    "updpkg",
    "create",
    "OUT TAG=FILE:VERSION ...",
    kCreateSummary.c_str(),
    {
        {"extra", 0, "N",
         "N zero bytes of extra header after the manifest (with --no-manifest: after the "
         "40-byte header); 0"},
        {"header", 0, "FILE", "the 36 bytes of header data (shorter: NUL-filled)"},
        {"project", 0, "NAME", "build the 68-byte OEM info record naming project NAME"},
        {"oem-version", 0, "V", "the version of that OEM info record"},
        {"force", 0, nullptr,
         "write what would be refused (oversized, repeated, empty) and replace an existing OUT"},
        {"no-manifest", 0, nullptr, "no manifest of digests: the package as older tools made it"},
        {"sign", 0, "SECRET_KEY_FILE", "sign the manifest with this key (updpkg keygen)"},
        {"quiet", 'q', nullptr, "no progress on a terminal"},
        {"card-file", 0, "PATH",
         "list this card file (by its name) and its SHA-256 in the manifest; repeatable", true},
        {"no-block-digests", 0, nullptr,
         "no per-block digests in the manifest (an updater with keys refuses it)"},
    },
    Create,
    // --project needs --oem-version; --no-manifest excludes what shapes a manifest.
    "[--extra N] [--header FILE] [--project NAME --oem-version V] [--force] [--quiet]\n"
    "[--no-manifest | [--sign SECRET_KEY_FILE] [--card-file PATH]...\n"
    "[--no-block-digests]]"};

namespace {

struct CreateRequest {
  const char *out = nullptr;
  int32_t extra = 0;
  const char *header = nullptr;
  const char *project = nullptr;
  bool haveOemVersion = false;
  int32_t oemVersion = 0;
  bool force = false;
  bool noManifest = false;
  const char *sign = nullptr;
  bool quiet = false;
  bool noBlockDigests = false;
  std::vector<std::string> cardFiles;
  std::vector<Input> inputs;
};

// The 68-byte OEM info record: bytes 0-3 not interpreted (zero), then the
// project name ended by a NUL within the record.
std::string OEMRecord(const char *project) {
  std::string record(kOEMInfoRecordBytes, '\0');
  memcpy(&record[4], project, strlen(project));
  return record;
}

int ParseCreate(int argc, char **argv, CreateRequest *req) {
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      updpkg::kCreate, argc, argv,
      [&](int index, const char *value) -> std::string {
        switch (index) {
          case 0:
            if (!cli::ParseInt32(value, &req->extra) || req->extra < 0 ||
                req->extra > kMaxPackageBytes - kHeaderBytes) {
              return "not a byte count from 0 to " +
                     std::to_string(kMaxPackageBytes - kHeaderBytes);
            }
            return "";
          case 1:
            req->header = value;
            return "";
          case 2:
            if (strlen(value) >= sizeof(OEMInfoModule::project)) {
              return "a project name has at most 63 characters";
            }
            req->project = value;
            return "";
          case 3:
            if (!cli::ParseInt32(value, &req->oemVersion)) {
              return "not a signed 32-bit number";
            }
            req->haveOemVersion = true;
            return "";
          case 4:
            req->force = true;
            return "";
          case 5:
            req->noManifest = true;
            return "";
          case 6:
            req->sign = value;
            return "";
          case 7:
            req->quiet = true;
            return "";
          case 8:
            req->cardFiles.push_back(value);
            return "";
          default:
            req->noBlockDigests = true;
            return "";
        }
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.empty()) return cli::UsageError(updpkg::kCreate, "no OUT given");
  req->out = operands[0];
  if (req->noManifest && req->sign != nullptr) {
    return cli::UsageError(updpkg::kCreate, "--sign signs the manifest: not with --no-manifest");
  }
  if (req->noManifest && (!req->cardFiles.empty() || req->noBlockDigests)) {
    return cli::UsageError(updpkg::kCreate,
                           "--card-file and --no-block-digests shape the manifest: not "
                           "with --no-manifest");
  }
  if ((req->project != nullptr) != req->haveOemVersion) {
    return cli::UsageError(updpkg::kCreate, "--project and --oem-version go together");
  }
  bool stdinTaken = cli::IsStream(req->header != nullptr ? req->header : "");
  for (size_t i = 1; i < operands.size(); ++i) {
    Input in;
    if (!ParseInput(operands[i], &in)) return kExitUsage;
    if (cli::IsStream(in.path.c_str())) {
      if (stdinTaken)
        return cli::UsageError(updpkg::kCreate, "standard input can be read only once");
      stdinTaken = true;
    }
    if (req->project != nullptr && in.module->slot == kSlotOEMInfo) {
      return cli::UsageError(updpkg::kCreate, "%s: --project already makes the OEM info record",
                             operands[i]);
    }
    req->inputs.push_back(in);
  }
  if (req->project != nullptr) {
    Input record;
    record.module = &kModules[kSlotOEMInfo];
    record.version = req->oemVersion;
    record.bytes = OEMRecord(req->project);
    record.size = static_cast<int64_t>(record.bytes.size());
    req->inputs.insert(req->inputs.begin(), record);
  }
  // The OEM info first: a package cut short keeps its project test.
  std::stable_partition(req->inputs.begin(), req->inputs.end(),
                        [](const Input &in) { return in.module->slot == kSlotOEMInfo; });
  return -1;
}

// What --force lets through: a module larger than its region, a tag twice,
// no module at all. Each is an error line unless forced.
int Refusals(const CreateRequest &req) {
  std::vector<std::string> refused;
  if (req.inputs.empty()) refused.push_back("no modules: the package would be empty");
  bool seen[kModuleCount] = {};
  for (const Input &in : req.inputs) {
    const uint64_t limit = package_scan::RegionLimit(*in.module);
    const std::string what = in.path.empty() ? "--project" : in.path;
    if (static_cast<uint64_t>(in.size) > limit) {
      refused.push_back(what + ": " + std::to_string(in.size) + " bytes do not fit the " +
                        in.module->name + " region of " + std::to_string(limit) + " bytes");
    }
    if (seen[in.module->slot]) {
      refused.push_back(std::string(in.module->tag) +
                        " given twice: the updater would take only the last");
    }
    seen[in.module->slot] = true;
  }
  if (refused.empty()) return kExitOk;
  for (const std::string &r : refused) {
    if (req.force) {
      fprintf(stderr, "updpkg: warning: %s (written, --force)\n", r.c_str());
    } else {
      fprintf(stderr, "updpkg: %s (--force writes it all the same)\n", r.c_str());
    }
  }
  return req.force ? kExitOk : kExitError;
}

int Create(int argc, char **argv) {
  CreateRequest req;
  const int parsed = ParseCreate(argc, argv, &req);
  if (parsed >= 0) return parsed;

  unsigned char header[kHeaderBytes] = {};
  if (req.header != nullptr) {
    File f(cli::OpenInput(req.header));
    if (f.get() == nullptr)
      return cli::Fail("updpkg", kExitError, "cannot open header %s: %s", req.header,
                       strerror(errno));
    const size_t got = fread(header, 1, kHeaderDataBytes + 1, f.get());
    if (ferror(f.get()))
      return cli::Fail("updpkg", kExitError, "cannot read header %s", req.header);
    if (got > kHeaderDataBytes) {
      return cli::Fail("updpkg", kExitError, "header %s is longer than %" PRId64 " bytes",
                       req.header, kHeaderDataBytes);
    }
    memset(header + got, 0, sizeof(header) - got);
  }
  PutSigned32(req.extra, header + kHeaderDataBytes);

  // Everything is checked before the output is opened.
  std::vector<File> opened(req.inputs.size());
  int64_t total = kHeaderBytes + req.extra;
  for (size_t i = 0; i < req.inputs.size(); ++i) {
    Input &in = req.inputs[i];
    if (!in.path.empty()) {
      FILE *f = cli::OpenInput(in.path.c_str());
      if (f == nullptr)
        return cli::Fail("updpkg", kExitError, "cannot open %s: %s", in.path.c_str(),
                         strerror(errno));
      opened[i].Reset(f);
      if (!FileSize(f, &in.size))
        return cli::Fail("updpkg", kExitError, "%s is not a regular file", in.path.c_str());
    }
    total += kRecordHeadBytes + in.size;
    if (total > kMaxPackageBytes) {
      return cli::Fail("updpkg", kExitError,
                       "the package would be longer than %" PRId64 " bytes at %s", kMaxPackageBytes,
                       in.path.c_str());
    }
  }
  const int refused = Refusals(req);
  if (refused != kExitOk) return refused;
  std::vector<FileId> inputIds;
  FileId id;
  for (const File &f : opened) {
    if (IdOfFile(f.get(), &id)) inputIds.push_back(id);
  }
  for (const char *path : {req.header, req.sign}) {
    if (path != nullptr && IdOfPath(path, &id)) inputIds.push_back(id);
  }
  Output output(req.out);
  if (!output.Check(req.force, inputIds)) return kExitError;

  // The payloads are read twice with a manifest: for the digests, then to copy.
  uint64_t payloadBytes = 0;
  for (const Input &in : req.inputs) payloadBytes += in.path.empty() ? 0 : in.size;
  cli::Progress progress("updpkg create", payloadBytes * (req.noManifest ? 1 : 2), req.quiet);
  for (File &f : opened) {
    if (f.get() == nullptr) continue;
    f.Reset(cli::CountReads(f.Release(), &progress));
    if (f.get() == nullptr) return cli::Fail("updpkg", kExitError, "cannot read the inputs");
  }
  for (size_t i = 0; i < req.inputs.size(); ++i) {
    const Input &in = req.inputs[i];
    if (in.module->slot != kSlotOEMInfo || in.path.empty()) continue;
    unsigned char head[kOEMInfoRecordBytes] = {};
    const size_t got = fread(head, 1, sizeof(head), opened[i].get());
    rewind(opened[i].get());
    for (const std::string &w : package_scan::OEMWarnings(head, static_cast<int64_t>(got))) {
      fprintf(stderr, "updpkg: warning: %s: %s\n", in.path.c_str(), w.c_str());
    }
  }

  // The manifest leads the extra header bytes; --extra adds room beyond it.
  std::string manifest;
  if (!req.noManifest && req.force &&
      (req.inputs.empty() || req.inputs.size() > static_cast<size_t>(kManifestMaxEntries))) {
    fprintf(stderr,
            "updpkg: warning: no manifest: a manifest lists 1 to %d records, not %zu "
            "(written, --force)\n",
            kManifestMaxEntries, req.inputs.size());
    req.noManifest = true;
  }
  if (!req.noManifest) {
    ManifestOptions options;
    options.blockDigests = !req.noBlockDigests;
    options.cardFiles = req.cardFiles;
    options.secretKeyPath = req.sign;
    std::vector<ManifestInput> records;
    for (size_t i = 0; i < req.inputs.size(); ++i) {
      const Input &in = req.inputs[i];
      records.push_back({in.module->tag, in.version, in.size,
                         in.path.empty() ? nullptr : opened[i].get(), &in.bytes});
    }
    const int length = ManifestLength(records, options);
    const int64_t extra = int64_t{length} + req.extra;
    if (extra > kMaxPackageBytes - kHeaderBytes) {
      return cli::Fail("updpkg", kExitError,
                       "--extra %" PRId32
                       " and the manifest's %d bytes are more than a package holds",
                       req.extra, length);
    }
    req.extra = static_cast<int32_t>(extra);
    PutSigned32(req.extra, header + kHeaderDataBytes);
    std::string error;
    if (!MakeManifest(records, req.extra, options, &manifest, &error)) {
      return cli::Fail("updpkg", kExitError, "%s", error.c_str());
    }
  }

  if (!output.Open())
    return cli::Fail("updpkg", kExitError, "cannot create %s: %s", req.out, strerror(errno));
  FILE *o = output.get();
  if (fwrite(header, 1, sizeof(header), o) != sizeof(header) ||
      fwrite(manifest.data(), 1, manifest.size(), o) != manifest.size() ||
      !WriteZeros(o, req.extra - static_cast<int64_t>(manifest.size()))) {
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                     strerror(errno));
  }
  for (size_t i = 0; i < req.inputs.size(); ++i) {
    const Input &in = req.inputs[i];
    unsigned char head[kRecordHeadBytes] = {};
    memcpy(head, in.module->tag, strlen(in.module->tag));  // the rest of the field stays NUL
    PutSigned32(in.version, head + kRecordVersionAt);
    PutSigned32(static_cast<int32_t>(in.size), head + kRecordSizeAt);
    if (fwrite(head, 1, sizeof(head), o) != sizeof(head) ||
        (in.path.empty() && fwrite(in.bytes.data(), 1, in.bytes.size(), o) != in.bytes.size())) {
      return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                       strerror(errno));
    }
    if (in.path.empty()) continue;
    int64_t copied = 0;
    if (!CopyBytes(opened[i].get(), o, in.size, &copied)) {
      if (ferror(o))
        return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                         strerror(errno));
      return cli::Fail("updpkg", kExitError,
                       "%s changed while it was read (%" PRId64 " of %" PRId64 " bytes)",
                       in.path.c_str(), copied, in.size);
    }
  }
  if (!output.Commit())
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", req.out, strerror(errno));
  return kExitOk;
}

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
