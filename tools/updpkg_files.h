// What updpkg's create, list and extract share: module tags as the command
// line gives them, the files they copy from and write to, and the product's
// reader run without its log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/update_package.h"
#include "storage/modules.h"
#include "tools/cli.h"

namespace updpkg {

// The module whose tag is exactly `name`; tags on the command line are whole
// names, not prefixes. nullptr for any other name.
const ModuleInfo *ModuleByTag(const std::string &name);

// Whether the stream reads a folder (which fopen opens, and reads fail on).
bool IsFolder(FILE *f);

// The size of a regular file; false for anything else.
bool FileSize(FILE *f, int64_t *size);

// Copies `count` bytes; false when the source ends early or a write fails.
bool CopyBytes(FILE *from, FILE *to, int64_t count, int64_t *copied);
bool WriteZeros(FILE *to, int64_t count);

// Where a file lies (device and inode), to tell an input from the output.
struct FileId {
  dev_t dev;
  ino_t ino;
};
bool IdOfPath(const char *path, FileId *id);
bool IdOfFile(FILE *f, FileId *id);

// An output file that appears under its name only when Commit succeeds;
// "-" is standard output, written as it comes. It is built under a hidden
// name beside OUT (tools/output_file.h), synced and renamed into place, and
// removed when the work fails or a signal ends the tool.
class Output {
 public:
  explicit Output(const std::string &path);
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  // Whether OUT may be written: not a folder, not there unless `force`, and
  // never one of the inputs, force or not. False with the reason said.
  bool Check(bool force, const std::vector<FileId> &inputs);
  bool Open();
  FILE *get() const { return stream_ ? stdout : file_.get(); }
  const std::string &path() const { return path_; }
  // The hidden file being written, once Open has made it.
  const std::string &temp() const { return tmp_; }
  bool Commit();
  // Why Open or Commit failed: "cannot ... OUT: reason".
  const std::string &error() const { return error_; }

 private:
  std::string path_;
  std::string tmp_;
  bool stream_;
  bool replace_ = false;
  int fd_ = -1;
  cli::File file_;
  std::string error_;
};

// The product's reader over the whole package, its log on standard output
// silenced: a tool shows its own table.
void ReadQuietly(FILE *package, UpdatePackageInfoGetter *reader);

}  // namespace updpkg
