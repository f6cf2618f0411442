// updpkg: makes and reads update packages.
//
//   updpkg create OUT [--extra N] [--header FILE] TAG=FILE:VERSION ...
//   updpkg list PKG
//   updpkg extract PKG TAG OUT
//   updpkg plan PKG DEVICE_IMAGE [--factory]     (tools/updpkg_device.cpp)
//   updpkg verify PKG DEVICE_IMAGE               (tools/updpkg_device.cpp)
//
// It knows the modules only through the product's module table and reads
// packages with the product's own reader, so that what it shows is what the
// updater will see. Exit status: 0 on success, 1 on an error, 2 on a usage
// error; an error is one line on standard error. create and extract write
// OUT.tmp and rename it, so that a failure leaves no partial OUT.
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
#include <string>
#include <vector>

#include "base/le.h"
#include "base/package_format.h"
#include "package/update_package.h"
#include "storage/modules.h"
#include "tools/updpkg_device.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// The layout's header sizes, in the 64-bit counts of this tool's arithmetic.
constexpr int64_t kHeaderBytes = kPackageHeaderBytes;
constexpr int64_t kHeaderDataBytes = kPackageHeaderDataBytes;

const char kUsage[] =
    "usage: updpkg create OUT [--extra N] [--header FILE] TAG=FILE:VERSION ...\n"
    "       updpkg list PKG\n"
    "       updpkg extract PKG TAG OUT\n"
    "       updpkg plan PKG DEVICE_IMAGE [--factory]\n"
    "       updpkg verify PKG DEVICE_IMAGE\n"
    "tags: boot hard oem rckn rcfs kn logo fs\n";

int Fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Fail(int status, const char *format, ...) {
  fputs("updpkg: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return status;
}

// ---- small helpers ---------------------------------------------------------

bool ParseInt32(const char *text, int32_t *value) {
  if (*text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// The module whose tag is exactly `name`; tags on the command line are whole
// names, not prefixes.
const ModuleInfo *ModuleByTag(const std::string &name) {
  for (const ModuleInfo &m : kModules) {
    if (name == m.tag) return &m;
  }
  return nullptr;
}

void PutSigned32(int32_t value, unsigned char *out) { PutLe32(out, static_cast<uint32_t>(value)); }

int32_t GetSigned32(const unsigned char *in) { return static_cast<int32_t>(GetLe32(in)); }

// A tag word as text: up to its first NUL, other unprintable bytes as \xNN.
std::string ShowWord(const unsigned char *word) {
  std::string text;
  for (int i = 0; i < 4 && word[i] != 0; ++i) {
    if (word[i] >= 0x20 && word[i] < 0x7F) {
      text += static_cast<char>(word[i]);
    } else {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02X", word[i]);
      text += hex;
    }
  }
  return text;
}

class File {
 public:
  explicit File(FILE *f = nullptr) : f_(f) {}
  ~File() {
    if (f_ != nullptr) fclose(f_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  FILE *get() const { return f_; }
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

// An output file that appears under its name only when Commit succeeds.
class Output {
 public:
  explicit Output(const std::string &path) : path_(path), tmp_(path + ".tmp") {}
  ~Output() {
    if (!committed_) {
      file_.Close();
      unlink(tmp_.c_str());
    }
  }
  bool Open() {
    FILE *f = fopen(tmp_.c_str(), "wb");
    if (f == nullptr) return false;
    file_.Reset(f);
    return true;
  }
  FILE *get() const { return file_.get(); }
  const std::string &tmp() const { return tmp_; }
  bool Commit() {
    if (!file_.Close()) return false;
    if (rename(tmp_.c_str(), path_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  std::string tmp_;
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

struct ReaderEntry {
  int version;
  int size;
  int offset;
};

ReaderEntry EntryOf(const UpdatePackageInfoGetter &r, int slot) {
  const UpdatePackageInfoGetter::Package &p = r.GetRecord(slot);
  return {p.version, p.size, p.offset};
}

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
  int64_t size;
};

bool ParseInput(const char *arg, Input *in) {
  const char *eq = strchr(arg, '=');
  const char *colon = strrchr(arg, ':');
  if (eq == nullptr || colon == nullptr || colon < eq) {
    Fail(0, "%s: a module is TAG=FILE:VERSION", arg);
    return false;
  }
  in->module = ModuleByTag(std::string(arg, eq));
  if (in->module == nullptr) {
    Fail(0, "%s: unknown tag '%s' (boot hard oem rckn rcfs kn logo fs)", arg,
         std::string(arg, eq).c_str());
    return false;
  }
  in->path.assign(eq + 1, colon);
  if (in->path.empty()) {
    Fail(0, "%s: no file given", arg);
    return false;
  }
  if (!ParseInt32(colon + 1, &in->version)) {
    Fail(0, "%s: version '%s' is not a signed 32-bit number", arg, colon + 1);
    return false;
  }
  return true;
}

int Create(int argc, char **argv) {
  const char *out = nullptr;
  int32_t extra = 0;
  const char *headerPath = nullptr;
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--extra" || arg == "--header") {
      if (i + 1 >= argc) return Fail(kExitUsage, "%s needs a value", arg.c_str());
      const char *value = argv[++i];
      if (arg == "--header") {
        headerPath = value;
      } else if (!ParseInt32(value, &extra) || extra < 0 ||
                 extra > kMaxPackageBytes - kHeaderBytes) {
        return Fail(kExitUsage, "--extra %s: not a byte count from 0 to %" PRId64, value,
                    kMaxPackageBytes - kHeaderBytes);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Fail(kExitUsage, "create: unknown option %s", arg.c_str());
    } else if (out == nullptr) {
      out = argv[i];
    } else {
      Input in;
      if (!ParseInput(argv[i], &in)) return kExitUsage;
      inputs.push_back(in);
    }
  }
  if (out == nullptr) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }

  unsigned char header[kHeaderBytes] = {};
  if (headerPath != nullptr) {
    File f(fopen(headerPath, "rb"));
    if (f.get() == nullptr)
      return Fail(kExitError, "cannot open header %s: %s", headerPath, strerror(errno));
    const size_t got = fread(header, 1, kHeaderDataBytes + 1, f.get());
    if (ferror(f.get())) return Fail(kExitError, "cannot read header %s", headerPath);
    if (got > kHeaderDataBytes) {
      return Fail(kExitError, "header %s is longer than %" PRId64 " bytes", headerPath,
                  kHeaderDataBytes);
    }
    memset(header + got, 0, sizeof(header) - got);
  }
  PutSigned32(extra, header + kHeaderDataBytes);

  // Everything is checked before the output is opened.
  std::vector<File> opened(inputs.size());
  int64_t total = kHeaderBytes + extra;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input &in = inputs[i];
    FILE *f = fopen(in.path.c_str(), "rb");
    if (f == nullptr)
      return Fail(kExitError, "cannot open %s: %s", in.path.c_str(), strerror(errno));
    opened[i].Reset(f);
    if (!FileSize(f, &in.size))
      return Fail(kExitError, "%s is not a regular file", in.path.c_str());
    total += kRecordHeadBytes + in.size;
    if (total > kMaxPackageBytes) {
      return Fail(kExitError, "the package would be longer than %" PRId64 " bytes at %s",
                  kMaxPackageBytes, in.path.c_str());
    }
  }

  Output output(out);
  if (!output.Open())
    return Fail(kExitError, "cannot create %s: %s", output.tmp().c_str(), strerror(errno));
  FILE *o = output.get();
  if (fwrite(header, 1, sizeof(header), o) != sizeof(header) || !WriteZeros(o, extra)) {
    return Fail(kExitError, "cannot write %s: %s", output.tmp().c_str(), strerror(errno));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input &in = inputs[i];
    unsigned char head[kRecordHeadBytes] = {};
    memcpy(head, in.module->tag, strlen(in.module->tag));  // the rest of the field stays NUL
    PutSigned32(in.version, head + kRecordVersionAt);
    PutSigned32(static_cast<int32_t>(in.size), head + kRecordSizeAt);
    if (fwrite(head, 1, sizeof(head), o) != sizeof(head)) {
      return Fail(kExitError, "cannot write %s: %s", output.tmp().c_str(), strerror(errno));
    }
    int64_t copied = 0;
    if (!CopyBytes(opened[i].get(), o, in.size, &copied)) {
      if (ferror(o))
        return Fail(kExitError, "cannot write %s: %s", output.tmp().c_str(), strerror(errno));
      return Fail(kExitError, "%s changed while it was read (%" PRId64 " of %" PRId64 " bytes)",
                  in.path.c_str(), copied, in.size);
    }
  }
  if (!output.Commit()) return Fail(kExitError, "cannot write %s: %s", out, strerror(errno));
  return 0;
}

// ---- list ------------------------------------------------------------------

struct Found {
  int64_t tagAt;  // file offset of the tag word
  const ModuleInfo *module;
  unsigned char word[4];
  int32_t version;
  int32_t size;
  int32_t readerOffset;  // the payload offset the reader notes
  bool complete;         // version and size both in the file
};

// Walks the package by the reader's own rules (tag table, 4-byte steps over
// unmatched words, a negative size or the 32-bit limit ends the scan) but
// keeps every record and every oddity, which the reader does not.
struct Listing {
  int64_t fileSize = 0;
  int32_t extraLength = 0;
  std::vector<Found> records;
  std::vector<std::string> warnings;
};

void Warn(Listing *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Warn(Listing *l, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  l->warnings.push_back(text);
}

size_t ReadAt(FILE *f, int64_t at, void *buffer, size_t count) {
  if (fseeko(f, at, SEEK_SET) != 0) return 0;
  return fread(buffer, 1, count, f);
}

void FlushUnmatched(Listing *l, int64_t *start, int64_t *bytes) {
  if (*bytes > 0) {
    Warn(l, "%" PRId64 " bytes at offset %" PRId64 " match no tag (passed over 4 at a time)",
         *bytes, *start);
  }
  *bytes = 0;
}

void Scan(FILE *f, Listing *l) {
  unsigned char header[kHeaderBytes] = {};
  const size_t got = ReadAt(f, 0, header, sizeof(header));
  if (got < sizeof(header)) {
    Warn(l, "the file ends inside the 40-byte header: no records");
    return;
  }
  l->extraLength = GetSigned32(header + kHeaderDataBytes);
  if (l->extraLength < 0 || l->extraLength > kMaxPackageBytes - kHeaderBytes - kRecordHeadBytes) {
    Warn(l, "extraLength %" PRId32 " is out of range: the reader reads no records", l->extraLength);
    return;
  }
  int64_t at = kHeaderBytes + l->extraLength;
  if (at > l->fileSize) {
    Warn(l, "the %" PRId32 " extra header bytes run past the end of the file", l->extraLength);
    return;
  }
  int64_t nextOffset = at + kRecordHeadBytes;
  int64_t unmatchedAt = 0, unmatched = 0;
  for (;;) {
    unsigned char word[4];
    const size_t n = ReadAt(f, at, word, sizeof(word));
    if (n < sizeof(word)) {
      FlushUnmatched(l, &unmatchedAt, &unmatched);
      if (n > 0) Warn(l, "%zu trailing bytes at offset %" PRId64 " are too short for a tag", n, at);
      return;
    }
    const ModuleInfo *module = MatchTag(reinterpret_cast<const char *>(word));
    if (module == nullptr) {
      if (unmatched == 0) unmatchedAt = at;
      unmatched += 4;
      at += 4;
      continue;
    }
    FlushUnmatched(l, &unmatchedAt, &unmatched);

    Found r{};
    r.tagAt = at;
    r.module = module;
    memcpy(r.word, word, 4);
    unsigned char fields[8] = {};
    r.complete = ReadAt(f, at + 4, fields, sizeof(fields)) == sizeof(fields);
    r.version = GetSigned32(fields);
    r.size = GetSigned32(fields + 4);
    r.readerOffset = static_cast<int32_t>(nextOffset);
    l->records.push_back(r);
    const std::string name = "#" + std::to_string(l->records.size()) + " " + ShowWord(word);
    const int64_t payloadAt = at + kRecordHeadBytes;

    if (r.readerOffset != payloadAt) {
      Warn(l,
           "%s: the reader notes its payload at %" PRId32 ", but it lies at %" PRId64
           " (unmatched words before it)",
           name.c_str(), r.readerOffset, payloadAt);
    }
    if (r.size < 0) {
      Warn(l, "%s: negative size %" PRId32 ": the reader stops here and the update finds no data",
           name.c_str(), r.size);
      return;
    }
    if (!r.complete || payloadAt + r.size > l->fileSize) {
      Warn(l,
           "%s: the record runs past the end of the file (%" PRId64 " of %" PRId32
           " payload bytes present)",
           name.c_str(), std::max<int64_t>(0, std::min<int64_t>(l->fileSize - payloadAt, r.size)),
           r.size);
    }
    if (module->regionLength != 0 && static_cast<uint32_t>(r.size) > module->regionLength) {
      Warn(l, "%s: %" PRId32 " bytes do not fit the %s region of %" PRIu32 " bytes", name.c_str(),
           r.size, module->name, module->regionLength);
    }
    nextOffset += r.size + kRecordHeadBytes;
    if (nextOffset > kMaxPackageBytes) {
      if (payloadAt + r.size < l->fileSize) {
        Warn(l, "%s: nothing after it can be addressed with a 32-bit offset; the reader stops",
             name.c_str());
      }
      return;
    }
    at = payloadAt + r.size;
  }
}

int List(int argc, char **argv) {
  if (argc != 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char *path = argv[1];
  File f(fopen(path, "rb"));
  if (f.get() == nullptr) return Fail(kExitError, "cannot open %s: %s", path, strerror(errno));
  Listing l;
  if (!FileSize(f.get(), &l.fileSize)) return Fail(kExitError, "%s is not a regular file", path);
  Scan(f.get(), &l);

  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);

  // The record of each slot that the reader keeps: the last one.
  int used[kModuleCount];
  for (int &u : used) u = -1;
  for (size_t i = 0; i < l.records.size(); ++i)
    used[l.records[i].module->slot] = static_cast<int>(i);
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const ReaderEntry e = EntryOf(reader, slot);
    const bool agrees = used[slot] < 0 ? e.version == 0 && e.size == 0 && e.offset == 0
                                       : e.version == l.records[used[slot]].version &&
                                             e.size == l.records[used[slot]].size &&
                                             e.offset == l.records[used[slot]].readerOffset;
    if (!agrees) {
      return Fail(kExitError, "%s: the reader and this listing disagree about %s", path,
                  kModules[slot].tag);
    }
  }

  printf("%s: %" PRId64 " bytes, extraLength %" PRId32 ", %zu record%s\n", path, l.fileSize,
         l.extraLength, l.records.size(), l.records.size() == 1 ? "" : "s");
  if (!l.records.empty()) {
    printf("%3s  %-8s %-13s %11s %11s %11s  %-8s %s\n", "#", "tag", "module", "version", "size",
           "offset", "region", "used");
    for (size_t i = 0; i < l.records.size(); ++i) {
      const Found &r = l.records[i];
      const char *region = r.size < 0                                                ? "no data"
                           : r.module->regionLength == 0                             ? "-"
                           : static_cast<uint32_t>(r.size) <= r.module->regionLength ? "fits"
                                                                                     : "too long";
      char usedText[32];
      if (used[r.module->slot] == static_cast<int>(i)) {
        snprintf(usedText, sizeof(usedText), "yes");
      } else {
        snprintf(usedText, sizeof(usedText), "no, #%d wins", used[r.module->slot] + 1);
      }
      printf("%3zu  %-8s %-13s %11" PRId32 " %11" PRId32 " %11" PRId32 "  %-8s %s\n", i + 1,
             ShowWord(r.word).c_str(), r.module->name, r.version, r.size, r.readerOffset, region,
             usedText);
    }
  }
  for (const std::string &w : l.warnings) printf("warning: %s\n", w.c_str());
  return 0;
}

// ---- extract ---------------------------------------------------------------

int Extract(int argc, char **argv) {
  if (argc != 4) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char *path = argv[1];
  const ModuleInfo *module = ModuleByTag(argv[2]);
  if (module == nullptr) {
    return Fail(kExitUsage, "unknown tag '%s' (boot hard oem rckn rcfs kn logo fs)", argv[2]);
  }
  File f(fopen(path, "rb"));
  if (f.get() == nullptr) return Fail(kExitError, "cannot open %s: %s", path, strerror(errno));

  UpdatePackageInfoGetter reader;
  ReadQuietly(f.get(), &reader);
  const ReaderEntry e = EntryOf(reader, module->slot);
  // Every record the reader takes has its payload at 52 or beyond.
  if (e.offset == 0) return Fail(kExitError, "%s has no %s record", path, module->tag);
  if (e.size < 0) {
    return Fail(kExitError, "the %s record of %s has a negative size (%d)", module->tag, path,
                e.size);
  }

  Output output(argv[3]);
  if (!output.Open())
    return Fail(kExitError, "cannot create %s: %s", output.tmp().c_str(), strerror(errno));
  int64_t copied = 0;
  if (fseeko(f.get(), e.offset, SEEK_SET) != 0 ||
      !CopyBytes(f.get(), output.get(), e.size, &copied)) {
    if (ferror(output.get())) {
      return Fail(kExitError, "cannot write %s: %s", output.tmp().c_str(), strerror(errno));
    }
    return Fail(kExitError, "the %s payload runs past the end of %s (%" PRId64 " of %d bytes)",
                module->tag, path, copied, e.size);
  }
  if (!output.Commit()) return Fail(kExitError, "cannot write %s: %s", argv[3], strerror(errno));
  return 0;
}

// ---- dispatcher ------------------------------------------------------------

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
};
const Command kCommands[] = {
    {"create", Create},   {"list", List},           {"extract", Extract},
    {"plan", UpdpkgPlan}, {"verify", UpdpkgVerify},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2) {
    for (const Command &c : kCommands) {
      if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    }
    return Fail(kExitUsage, "unknown command %s (updpkg help lists them)", argv[1]);
  }
  fputs(kUsage, stderr);
  return kExitUsage;
}
