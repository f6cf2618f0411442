// updpkg: makes and reads update packages.
//
//   updpkg create [OPTION]... OUT TAG=FILE:VERSION ...
//   updpkg list [--json] PKG
//   updpkg extract PKG TAG OUT
//   updpkg plan [--factory] [--json] PKG DEVICE      (tools/updpkg_device.cpp)
//   updpkg verify [--json] PKG DEVICE                (tools/updpkg_device.cpp)
//   updpkg info [--json] DEVICE                      (tools/updpkg_device.cpp)
//
// It knows the modules only through the product's module table and reads
// packages with the product's own reader, so that what it shows is what the
// updater will see. "-" as a package or input file is standard input, as OUT
// standard output. Exit status (tools/updpkg_status.h): 0 on success, 1 on an
// error, 2 on a usage error, 3 when list warns or verify finds a difference;
// plan tells the ending it predicts. An error is one line on standard error.
// create and extract write a file beside OUT and rename it, so that a failure
// leaves no partial OUT; they refuse an existing OUT unless --force, and
// never write over one of their own inputs.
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
#include "tools/package_scan.h"
#include "tools/updpkg_compress.h"
#include "tools/updpkg_device.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"

namespace {

using cli::kExitError;
using cli::kExitOk;
using cli::kExitUsage;
// The layout's header sizes, in the 64-bit counts of this tool's arithmetic.
constexpr int64_t kHeaderBytes = kPackageHeaderBytes;
constexpr int64_t kHeaderDataBytes = kPackageHeaderDataBytes;

// ---- small helpers ---------------------------------------------------------

// The module whose tag is exactly `name`; tags on the command line are whole
// names, not prefixes.
const ModuleInfo *ModuleByTag(const std::string &name) {
  for (const ModuleInfo &m : kModules) {
    if (name == m.tag) return &m;
  }
  return nullptr;
}

void PutSigned32(int32_t value, unsigned char *out) { PutLe32(out, static_cast<uint32_t>(value)); }

class File {
 public:
  explicit File(FILE *f = nullptr) : f_(f) {}
  ~File() {
    if (f_ != nullptr) fclose(f_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  FILE *get() const { return f_; }
  FILE *Release() {
    FILE *f = f_;
    f_ = nullptr;
    return f;
  }
  void Reset(FILE *f) {
    if (f_ != nullptr) fclose(f_);
    f_ = f;
  }
  // Closes now and tells whether everything written reached the file.
  bool Close() {
    const bool ok = f_ != nullptr && fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE *f_;
};

bool FileSize(FILE *f, int64_t *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

// Copies `count` bytes; false when the source ends early or a write fails.
bool CopyBytes(FILE *from, FILE *to, int64_t count, int64_t *copied) {
  static char buffer[1 << 16];
  *copied = 0;
  while (*copied < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - *copied, sizeof(buffer)));
    const size_t got = fread(buffer, 1, want, from);
    if (got > 0 && fwrite(buffer, 1, got, to) != got) return false;
    *copied += static_cast<int64_t>(got);
    if (got < want) return false;
  }
  return true;
}

bool WriteZeros(FILE *to, int64_t count) {
  static const char zeros[1 << 16] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, sizeof(zeros)));
    if (fwrite(zeros, 1, n, to) != n) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// Where a file lies (device and inode), to tell an input from the output.
struct FileId {
  dev_t dev;
  ino_t ino;
};

bool IdOfPath(const char *path, FileId *id) {
  struct stat st;
  if (cli::IsStream(path) || stat(path, &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

bool IdOfFile(FILE *f, FileId *id) {
  struct stat st;
  if (f == nullptr || fileno(f) < 0 || fstat(fileno(f), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// An output file that appears under its name only when Commit succeeds;
// "-" is standard output, written as it comes. It is written beside OUT
// under a name of its own, so that no other file is touched.
class Output {
 public:
  explicit Output(const std::string &path) : path_(path), stream_(cli::IsStream(path.c_str())) {}
  ~Output() {
    if (!committed_ && !stream_ && !tmp_.empty()) {
      file_.Close();
      unlink(tmp_.c_str());
    }
  }
  // Whether OUT may be written: not a folder, not there unless `force`, and
  // never one of the inputs, force or not. False with the reason said.
  bool Check(bool force, const std::vector<FileId> &inputs) const {
    if (stream_) return true;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        cli::Fail("updpkg", 0, "%s is a folder: OUT names the file to write", path_.c_str());
        return false;
      }
      for (const FileId &in : inputs) {
        if (in.dev == st.st_dev && in.ino == st.st_ino) {
          cli::Fail("updpkg", 0,
                    "%s is also an input: it is never written over, not even with --force",
                    path_.c_str());
          return false;
        }
      }
      if (!force) {
        cli::Fail("updpkg", 0, "%s exists (--force replaces it)", path_.c_str());
        return false;
      }
      return true;
    }
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      cli::Fail("updpkg", 0, "cannot create %s: there is no folder %s", path_.c_str(),
                folder.c_str());
      return false;
    }
    return true;
  }
  bool Open() {
    if (stream_) return true;
    std::string pattern = path_ + ".XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) return false;
    tmp_ = pattern;
    // mkstemp makes the file for its owner alone; OUT gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    FILE *f = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
      close(fd);
      return false;
    }
    file_.Reset(f);
    return true;
  }
  FILE *get() const { return stream_ ? stdout : file_.get(); }
  const std::string &path() const { return path_; }
  bool Commit() {
    if (stream_) return fflush(stdout) == 0;
    if (!file_.Close()) return false;
    if (rename(tmp_.c_str(), path_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  std::string tmp_;
  bool stream_;
  File file_;
  bool committed_ = false;
};

// The reader logs its scan on standard output; a tool shows its own table.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

// ---- the product reader, by slot -------------------------------------------

void ReadQuietly(FILE *package, UpdatePackageInfoGetter *reader) {
  rewind(package);
  QuietStdout quiet;
  reader->Init(package);
}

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

const cli::Command kCreate = {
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
         "list this card file (by its name) and its SHA-256 in the manifest; repeatable"},
        {"no-block-digests", 0, nullptr,
         "no per-block digests in the manifest (an updater with keys refuses it)"},
        {"compress", 0, "[LEVEL]",
         "every payload compressed, 1 MiB blocks, zstd LEVEL (19); updaters before this "
         "revision refuse the package"},
    }};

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
  int compressLevel = 0;  // 0: not compressed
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

// --compress alone, or --compress=LEVEL.
std::string ParseCompressLevel(const char *value, int *level) {
  int32_t v = kDefaultCompressLevel;
  std::string why = "not a number";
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
    PutSigned32(static_cast<int32_t>(payloads[i].storedBytes), head + kRecordSizeAt);
    int64_t copied = 0;
    if (fwrite(head, 1, sizeof(head), o) != sizeof(head) ||
        !CopyBytes(payloads[i].frames.get(), o, payloads[i].storedBytes, &copied)) {
      return false;
    }
  }
  return true;
}

int64_t CompressedRecordBytes(const std::vector<CompressedPayload> &payloads) {
  int64_t bytes = 0;
  for (const CompressedPayload &p : payloads) bytes += kRecordHeadBytes + p.storedBytes;
  return bytes;
}

int ParseCreate(int argc, char **argv, CreateRequest *req) {
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kCreate, argc, argv,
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
          case 9:
            req->noBlockDigests = true;
            return "";
          default:
            return ParseCompressLevel(value, &req->compressLevel);
        }
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.empty()) return cli::UsageError(kCreate, "no OUT given");
  req->out = operands[0];
  if (req->noManifest && req->sign != nullptr) {
    return cli::UsageError(kCreate, "--sign signs the manifest: not with --no-manifest");
  }
  if (req->noManifest && (!req->cardFiles.empty() || req->noBlockDigests)) {
    return cli::UsageError(kCreate,
                           "--card-file and --no-block-digests shape the manifest: not "
                           "with --no-manifest");
  }
  if (req->compressLevel != 0 && (req->noManifest || req->noBlockDigests)) {
    return cli::UsageError(kCreate,
                           "--compress needs the manifest and its block digests: not with "
                           "--no-manifest or --no-block-digests");
  }
  if ((req->project != nullptr) != req->haveOemVersion) {
    return cli::UsageError(kCreate, "--project and --oem-version go together");
  }
  bool stdinTaken = cli::IsStream(req->header != nullptr ? req->header : "");
  for (size_t i = 1; i < operands.size(); ++i) {
    Input in;
    if (!ParseInput(operands[i], &in)) return kExitUsage;
    if (cli::IsStream(in.path.c_str())) {
      if (stdinTaken) return cli::UsageError(kCreate, "standard input can be read only once");
      stdinTaken = true;
    }
    if (req->project != nullptr && in.module->slot == kSlotOEMInfo) {
      return cli::UsageError(kCreate, "%s: --project already makes the OEM info record",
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
  cli::Progress progress("updpkg create",
                         payloadBytes * (req.noManifest || req.compressLevel != 0 ? 1 : 2),
                         req.quiet);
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
  std::vector<CompressedPayload> payloads;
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
      records.push_back({in.module->tag, in.version, in.size,
                         in.path.empty() ? nullptr : opened[i].get(), &in.bytes});
    }
    const int length = ManifestLength(records, options);
    const int64_t extra = int64_t{length} + req.extra + compressedRecords;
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
      !WriteZeros(o, req.extra - static_cast<int64_t>(manifest.size()) - compressedRecords) ||
      !WriteCompressedRecords(req, payloads, o)) {
    return cli::Fail("updpkg", kExitError, "cannot write %s: %s", output.path().c_str(),
                     strerror(errno));
  }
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

const cli::Command kList = {
    "updpkg",
    "list",
    "PKG",
    "Lists the records of the package PKG (\"-\": standard input) as the updater's reader\n"
    "finds them, whether a manifest and a signature are there and hold, and warns about what\n"
    "would go wrong. Status 3 when it warns.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg list --json)"},
     {"key", 0, "PUBLIC", "verify the signature with this public key file (more than once: any)"}}};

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
      kList, argc, argv,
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
  if (operands.size() != 1) return cli::UsageError(kList, "one PKG is needed");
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
    m["compressed"] = CompressedJson(manifest.compressed);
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

const cli::Command kExtract = {
    "updpkg",
    "extract",
    "PKG TAG OUT",
    "Writes the payload that the updater would take for TAG from PKG into OUT\n"
    "(\"-\": standard input and output). Refuses an existing OUT unless --force, and PKG\n"
    "itself always.",
    {{"force", 0, nullptr, "replace an existing OUT"},
     {"quiet", 'q', nullptr, "no progress on a terminal"}}};

int Extract(int argc, char **argv) {
  bool force = false, quiet = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kExtract, argc, argv,
      [&](int index, const char *) {
        (index == 0 ? force : quiet) = true;
        return std::string();
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 3) return cli::UsageError(kExtract, "PKG, TAG and OUT are needed");
  const char *path = operands[0];
  const ModuleInfo *module = ModuleByTag(operands[1]);
  if (module == nullptr) {
    return cli::UsageError(kExtract, "unknown tag '%s' (%s)", operands[1],
                           device_reader::ModuleTags().c_str());
  }
  File f(cli::OpenInput(path));
  if (f.get() == nullptr)
    return cli::Fail("updpkg", kExitError, "cannot open %s: %s", path, strerror(errno));
  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);
  ManifestCheck check;
  const bool compressed = AdoptCompressedForDesk(f.get(), &reader, &check);
  const UpdatePackageInfoGetter::Package &e = reader.GetRecord(module->slot);
  // Every record the reader takes has its payload at 52 or beyond.
  if (e.offset == 0)
    return cli::Fail("updpkg", kExitError, "%s has no %s record", path, module->tag);
  if (e.size < 0) {
    return cli::Fail("updpkg", kExitError, "the %s record of %s has a negative size (%d)",
                     module->tag, path, e.size);
  }

  // A payload cut short is said before OUT is looked at.
  if (!compressed && fseeko(f.get(), 0, SEEK_END) == 0) {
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
  FILE *source = compressed ? plain.get() : f.get();
  int64_t copied = 0;
  if (fseeko(source, compressed ? 0 : e.offset, SEEK_SET) != 0 ||
      !CopyBytes(source, output.get(), e.size, &copied)) {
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

// ---- dispatcher ------------------------------------------------------------

struct Command {
  const char *name;
  const char *synopsis;
  int (*run)(int argc, char **argv);
};
const Command kCommands[] = {
    {"create",
     "[--extra N] [--header FILE] [--project NAME --oem-version V] [--force] [--quiet]\n"
     "                     [--no-manifest | [--sign SECRET_KEY_FILE] [--card-file PATH]...\n"
     "                     [--no-block-digests | --compress[=LEVEL]]] OUT TAG=FILE:VERSION ...",
     Create},
    {"list", "[--json] [--key PUBLIC]... PKG", List},
    {"extract", "[--force] [--quiet] PKG TAG OUT", Extract},
    {"plan", "[--factory] [--json] PKG DEVICE", UpdpkgPlan},
    {"verify", "[--json] PKG DEVICE", UpdpkgVerify},
    {"info", "[--json] DEVICE", UpdpkgInfo},
    {"check", "[--json] [--quiet] [--key PUBLIC]... [--card DIR] PKG", UpdpkgCheck},
    {"keygen", "SECRET PUBLIC", UpdpkgKeygen},
};

void Overview(FILE *to) {
  fprintf(to, "usage: updpkg COMMAND [OPTION]... ARGUMENT...\n");
  for (const Command &c : kCommands) fprintf(to, "       updpkg %s %s\n", c.name, c.synopsis);
  fprintf(to,
          "       updpkg --version\n"
          "DEVICE is a device image or a devsim device folder; \"-\" is standard input or output.\n"
          "tags: %s. updpkg COMMAND --help tells more.\n"
          "exit status: 0 success, 1 error, 2 usage error, 3 list or check warned, verify found a\n"
          "difference or plan predicts a failure, 4 plan predicts the first-stage restart,\n"
          "5 the wrong-package restart, 6 the voltage step.\n",
          device_reader::ModuleTags().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    Overview(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    Overview(stdout);
    return kExitOk;
  }
  if (first == "--version") {
    cli::PrintVersion("updpkg");
    return kExitOk;
  }
  for (const Command &c : kCommands) {
    if (first == c.name) return c.run(argc - 1, argv + 1);
  }
  if (!first.empty() && first[0] == '-') {
    return cli::Fail("updpkg", kExitUsage, "unknown option %s (updpkg --help)", argv[1]);
  }
  return cli::Fail("updpkg", kExitUsage, "unknown command %s (updpkg --help lists them)", argv[1]);
}
