// updpkg create [OPTION]... OUT TAG=FILE:VERSION ...: a package from module
// files, the OEM info record first, with a manifest of digests (signed with
// --sign) unless --no-manifest. Everything is checked before OUT is opened;
// OUT is written beside itself and renamed into place when whole.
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
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/package_scan.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_compress.h"
#include "tools/updpkg_files.h"
#include "tools/updpkg_manifest.h"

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
using updpkg::WriteZeros;
// The layout's header sizes, in the 64-bit counts of this tool's arithmetic.
constexpr int64_t kHeaderBytes = kPackageHeaderBytes;
constexpr int64_t kHeaderDataBytes = kPackageHeaderDataBytes;

// The cast keeps the two's complement bits, so -1 is stored as FF FF FF FF.
void PutSigned32(int32_t value, unsigned char *out) { PutLe32(out, static_cast<uint32_t>(value)); }

// An empty path marks the OEM record built from --project. Later steps test it to choose between
// `bytes` and an opened file, so an input from a file must have a path; ParseInput refuses one
// without.
struct Input {
  const ModuleInfo *module;
  std::string path;
  int32_t version;
  // For a file this stays 0 until Create has opened and measured it; the built record gets its
  // size in ParseCreate.
  int64_t size = 0;
  std::string bytes;  // the built OEM record, when path is empty
};

// Splits at the first '=' and the last ':', so the file name may contain both: TAG=a=b:c:12 gives
// the tag TAG, the file a=b:c and version 12. The status 0 passed to cli::Fail goes nowhere, as
// its result is dropped; ParseCreate answers false with kExitUsage.
bool ParseInput(const char *arg, Input *in) {
  const char *eq = strchr(arg, '=');
  const char *colon = strrchr(arg, ':');
  // The last colon must follow the '=': in A:1=f it stands before it, so no version could be cut
  // off the end.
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

// Built at start-up because the tags come from the module table. It has to stay above kCreate in
// this file: kCreate keeps the pointer from c_str(), and objects of one file are initialized in
// the order they are defined.
const std::string kCreateSummary =
    "Makes the package OUT (\"-\": standard output) from module files (\"-\": standard input),\n"
    "the OEM info record first. Tags: " +
    device_reader::ModuleTags() +
    ". Refuses a module\n"
    "larger than its region, a tag given twice, a package without modules and an existing\n"
    "OUT unless --force, and an OUT that is one of its inputs always.";

// Declared ahead because kCreate needs its address, while ParseCreate, which it calls, needs
// kCreate.
int Create(int argc, char **argv);

}  // namespace

// The position of an option in this list is the index that the switch in ParseCreate receives:
// extra is 0, card-file is 8 and compress is 10, taken by the default case. An option inserted or
// moved here needs the same change there.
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
        {"compress", 0, "[LEVEL]",
         "every payload compressed, 1 MiB blocks, zstd LEVEL (19); updaters before this "
         "revision refuse the package"},
    },
    Create,
    // --project needs --oem-version; --no-manifest excludes what shapes a manifest.
    "[--extra N] [--header FILE] [--project NAME --oem-version V] [--force] [--quiet]\n"
    "[--no-manifest | [--sign SECRET_KEY_FILE] [--card-file PATH]...\n"
    "[--no-block-digests | --compress[=LEVEL]]]"};

namespace {

// The const char * members point at the argument strings without copying them, so those must
// outlive the request. A null pointer means the option was not given.
struct CreateRequest {
  const char *out = nullptr;
  int32_t extra = 0;
  const char *header = nullptr;
  const char *project = nullptr;
  // A flag of its own is needed because every 32-bit value, 0 included, is a valid version.
  bool haveOemVersion = false;
  int32_t oemVersion = 0;
  bool force = false;
  bool noManifest = false;
  const char *sign = nullptr;
  bool quiet = false;
  bool noBlockDigests = false;
  int compressLevel = 0;  // 0: not compressed
  std::vector<std::string> cardFiles;
  std::vector<Input> inputs;
};

// The 68-byte OEM info record: bytes 0-3 not interpreted (zero), then the
// project name ended by a NUL within the record.
std::string OEMRecord(const char *project) {
  std::string record(kOEMInfoRecordBytes, '\0');
  // The length is not checked here but in ParseCreate, which takes at most 63 characters: 4 + 63 =
  // 67, so the last of the 68 bytes stays NUL.
  memcpy(&record[4], project, strlen(project));
  return record;
}

// --compress alone, or --compress=LEVEL.
std::string ParseCompressLevel(const char *value, int *level) {
  int32_t v = kDefaultCompressLevel;
  std::string why = "not a number";
  // When the number does not parse, the second test is skipped and `why` keeps its first text;
  // otherwise IsCompressLevel replaces it. Level 0 is refused, which leaves 0 free to mean "not
  // compressed" in the request.
  if (value != nullptr && (!cli::ParseInt32(value, &v) || !IsCompressLevel(v, &why))) return why;
  *level = v;
  return "";
}

// Every input compressed, in order (all of them or none: an updater that
// read part of a package plain would apply part of it).
bool CompressInputs(const CreateRequest &req, std::vector<File> &opened,
                    std::vector<CompressedPayload> *payloads) {
  for (size_t i = 0; i < req.inputs.size(); ++i) {
    const Input &in = req.inputs[i];
    CompressedPayload p;
    std::string error;
    if (!CompressPayload(in.path.empty() ? nullptr : opened[i].get(), &in.bytes, in.size,
                         req.compressLevel, &p, &error)) {
      cli::Fail("updpkg", kExitError, "%s: %s", in.path.empty() ? "--project" : in.path.c_str(),
                error.c_str());
      return false;
    }
    // Payload i belongs to input i. WriteCompressedRecords relies on this to pair each payload
    // with its module and version.
    payloads->push_back(std::move(p));
  }
  return true;
}

// The compressed records that end the extra bytes: head and frames.
bool WriteCompressedRecords(const CreateRequest &req,
                            const std::vector<CompressedPayload> &payloads, FILE *o) {
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Input &in = req.inputs[i];
    unsigned char head[kRecordHeadBytes] = {};
    CompressedTag(*in.module, reinterpret_cast<char *>(head));
    PutSigned32(in.version, head + kRecordVersionAt);
    // The size in the head is that of the stored frames, not of the plain payload.
    PutSigned32(static_cast<int32_t>(payloads[i].storedBytes), head + kRecordSizeAt);
    int64_t copied = 0;
    if (fwrite(head, 1, sizeof(head), o) != sizeof(head) ||
        !CopyBytes(payloads[i].frames.get(), o, payloads[i].storedBytes, &copied)) {
      return false;
    }
  }
  return true;
}

// Has to count exactly what WriteCompressedRecords writes, as Create derives the length of the
// zero filling from it. Payloads of 1000 and 500 stored bytes count as 1500 and two record heads.
// Without payloads the result is 0, so Create can use it for plain packages too.
int64_t CompressedRecordBytes(const std::vector<CompressedPayload> &payloads) {
  int64_t bytes = 0;
  for (const CompressedPayload &p : payloads) bytes += kRecordHeadBytes + p.storedBytes;
  return bytes;
}

// Returns -1 when the request is complete and Create should go on; any other value is the exit
// status to end with. Pairs of options that exclude or need each other are tested after parsing,
// so their order on the command line does not matter.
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
            // The field also holds the closing NUL, so a name as long as the field is already too
            // long.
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
          case 9:
            req->noBlockDigests = true;
            return "";
          default:
            return ParseCompressLevel(value, &req->compressLevel);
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
  if (req->compressLevel != 0 && (req->noManifest || req->noBlockDigests)) {
    return cli::UsageError(updpkg::kCreate,
                           "--compress needs the manifest and its block digests: not with "
                           "--no-manifest or --no-block-digests");
  }
  // True when just one of the two was given: both sides are yes-or-no values, and they differ only
  // then.
  if ((req->project != nullptr) != req->haveOemVersion) {
    return cli::UsageError(updpkg::kCreate, "--project and --oem-version go together");
  }
  // The header counts as the first possible reader of standard input, so "-" for both the header
  // and a module is refused.
  bool stdinTaken = cli::IsStream(req->header != nullptr ? req->header : "");
  for (size_t i = 1; i < operands.size(); ++i) {
    Input in;
    if (!ParseInput(operands[i], &in)) return kExitUsage;
    if (cli::IsStream(in.path.c_str())) {
      if (stdinTaken)
        return cli::UsageError(updpkg::kCreate, "standard input can be read only once");
      stdinTaken = true;
    }
    // Without this test the package would carry two OEM info records, the given one and the one
    // built below.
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
  // Faults are collected before any is printed, so one run shows them all. With two faults,
  // --force prints two warnings and returns kExitOk; without it, two errors and kExitError.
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

// Sizes are taken first because the refusals, the progress total and the manifest depend on them.
// req.extra changes its meaning on the way: up to the manifest it is the count given with --extra,
// after that the length of everything between the header and the plain records.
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
    // One byte more than allowed is asked for, to tell a full header from one too long: a 36-byte
    // file yields 36 and passes, a 50-byte file yields 37 and is refused.
    const size_t got = fread(header, 1, kHeaderDataBytes + 1, f.get());
    if (ferror(f.get()))
      return cli::Fail("updpkg", kExitError, "cannot read header %s", req.header);
    if (got > kHeaderDataBytes) {
      return cli::Fail("updpkg", kExitError, "header %s is longer than %" PRId64 " bytes",
                       req.header, kHeaderDataBytes);
    }
    // A header file of 10 bytes leaves the other 30 bytes zero; the last four of them then take
    // the extra count.
    memset(header + got, 0, sizeof(header) - got);
  }
  // This value stands for a package without a manifest; otherwise it is overwritten once the
  // manifest's length is known.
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
      // The size is needed before anything is written: it goes into the limits, the manifest and
      // the record head, which precedes the payload.
      if (!FileSize(f, &in.size))
        return cli::Fail("updpkg", kExitError, "%s is not a regular file", in.path.c_str());
    }
    // The plain size is counted, with --compress too. The sum is kept in 64 bits and tested after
    // each input, so the message names the input that passed the limit.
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
  // The header and the secret key join the files that output.Check compares with OUT, so that
  // writing the package does not replace either of them.
  for (const char *path : {req.header, req.sign}) {
    if (path != nullptr && IdOfPath(path, &id)) inputIds.push_back(id);
  }
  Output output(req.out);
  if (!output.Check(req.force, inputIds)) return kExitError;

  // The payloads are read twice with a manifest: for the digests, then to copy.
  uint64_t payloadBytes = 0;
  for (const Input &in : req.inputs) payloadBytes += in.path.empty() ? 0 : in.size;
  // Files of 3000 bytes together count as 6000 with a plain manifest, but as 3000 with
  // --no-manifest or --compress: compressed records are copied from the temporary files, not from
  // the inputs. A built OEM record is not read from a file and counts 0.
  cli::Progress progress("updpkg create",
                         payloadBytes * (req.noManifest || req.compressLevel != 0 ? 1 : 2),
                         req.quiet);
  for (File &f : opened) {
    if (f.get() == nullptr) continue;
    // Release gives up the file before Reset stores the wrapper, so Reset does not close the
    // stream that the wrapper reads from.
    f.Reset(cli::CountReads(f.Release(), &progress));
    if (f.get() == nullptr) return cli::Fail("updpkg", kExitError, "cannot read the inputs");
  }
  for (size_t i = 0; i < req.inputs.size(); ++i) {
    const Input &in = req.inputs[i];
    if (in.module->slot != kSlotOEMInfo || in.path.empty()) continue;
    unsigned char head[kOEMInfoRecordBytes] = {};
    const size_t got = fread(head, 1, sizeof(head), opened[i].get());
    // The head has just been read for the warnings; without the rewind the next pass would start
    // behind it and miss those bytes.
    rewind(opened[i].get());
    for (const std::string &w : package_scan::OEMWarnings(head, static_cast<int64_t>(got))) {
      fprintf(stderr, "updpkg: warning: %s: %s\n", in.path.c_str(), w.c_str());
    }
  }

  // The manifest leads the extra header bytes; --extra adds room beyond it.
  std::string manifest;
  // A forced package with no records or too many is written without a manifest instead of failing.
  // Later steps test noManifest, so `payloads` stays empty as well and the records are written
  // plain.
  if (!req.noManifest && req.force &&
      (req.inputs.empty() || req.inputs.size() > static_cast<size_t>(kManifestMaxEntries))) {
    fprintf(stderr,
            "updpkg: warning: no manifest: a manifest lists 1 to %d records, not %zu "
            "(written, --force)\n",
            kManifestMaxEntries, req.inputs.size());
    req.noManifest = true;
  }
  std::vector<CompressedPayload> payloads;
  // Compression comes before the manifest, which lists the frames and needs their stored lengths.
  if (req.compressLevel != 0 && !req.noManifest && !CompressInputs(req, opened, &payloads)) {
    return kExitError;
  }
  const int64_t compressedRecords = CompressedRecordBytes(payloads);
  if (!req.noManifest) {
    ManifestOptions options;
    options.blockDigests = !req.noBlockDigests;
    options.cardFiles = req.cardFiles;
    options.secretKeyPath = req.sign;
    if (req.compressLevel != 0) options.compressed = &payloads;
    std::vector<ManifestInput> records;
    for (size_t i = 0; i < req.inputs.size(); ++i) {
      const Input &in = req.inputs[i];
      // The record keeps the address of the input's bytes, so req.inputs must not grow or be
      // reordered until the manifest is made.
      records.push_back({in.module->tag, in.version, in.size,
                         in.path.empty() ? nullptr : opened[i].get(), &in.bytes});
    }
    const int length = ManifestLength(records, options);
    // A manifest of 500 bytes, --extra 100 and 2000 bytes of compressed records give 2600. When
    // writing, 2600 - 500 - 2000 leaves the 100 zero bytes asked for.
    const int64_t extra = int64_t{length} + req.extra + compressedRecords;
    if (extra > kMaxPackageBytes - kHeaderBytes) {
      return cli::Fail("updpkg", kExitError,
                       "--extra %" PRId32
                       " and the manifest's %d bytes are more than a package holds",
                       req.extra, length);
    }
    req.extra = static_cast<int32_t>(extra);
    // The count in the header must be the final one before the header is written, since readers
    // find the first plain record by it.
    PutSigned32(req.extra, header + kHeaderDataBytes);
    std::string error;
    if (!MakeManifest(records, req.extra, options, &manifest, &error)) {
      return cli::Fail("updpkg", kExitError, "%s", error.c_str());
    }
  }

  if (!output.Open()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  FILE *o = output.get();
  // Header, manifest, zeros and compressed records go out in this order, and the first failure
  // stops the rest. Without a manifest the string is empty and the zeros are all of req.extra.
  if (fwrite(header, 1, sizeof(header), o) != sizeof(header) ||
      fwrite(manifest.data(), 1, manifest.size(), o) != manifest.size() ||
      !WriteZeros(o, req.extra - static_cast<int64_t>(manifest.size()) - compressedRecords) ||
      !WriteCompressedRecords(req, payloads, o)) {
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                     strerror(errno));
  }
  // With compressed payloads the loop does not run at all: their records have already been written
  // within the extra bytes.
  for (size_t i = 0; i < req.inputs.size() && payloads.empty(); ++i) {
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
      // An error on the output is told apart from an input that became shorter: a file measured at
      // 1000 bytes and cut to 900 since then is reported as changed.
      if (ferror(o))
        return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                         strerror(errno));
      return cli::Fail("updpkg", kExitError,
                       "%s changed while it was read (%" PRId64 " of %" PRId64 " bytes)",
                       in.path.c_str(), copied, in.size);
    }
  }
  if (!output.Commit()) return cli::Fail("updpkg", kExitError, "%s", output.error().c_str());
  return kExitOk;
}

}  // namespace
