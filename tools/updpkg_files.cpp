// What updpkg's create, list and extract share (tools/updpkg_files.h).
#include "tools/updpkg_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/device_reader.h"
#include "tools/output_file.h"

namespace updpkg {

const ModuleInfo *ModuleByTag(const std::string &name) {
  for (const ModuleInfo &m : kModules) {
    if (name == m.tag) return &m;
  }
  return nullptr;
}

bool IsFolder(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

// *size is set for a regular file and left as it was otherwise, so a caller must look at the
// result first.
bool FileSize(FILE *f, int64_t *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

// A count of 70000 goes as 65536 and then 4464 bytes. At an early end the bytes that did come are
// written and counted before the false, so *copied can be shown to the user; a chunk whose write
// fails is not counted. The buffer is static, so two copies must not run at once.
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

// stat follows symbolic links, so a link has the id of the file it points to. Standard input or
// output has no path to look up and gives false.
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

Output::Output(const std::string &path) : path_(path), stream_(cli::IsStream(path.c_str())) {}

// fd_ is 0 or more from a successful Open until Commit hands it on, so work given up in between is
// closed and discarded here.
Output::~Output() {
  if (fd_ < 0) return;
  file_.Close();
  output::Discard(fd_, tmp_);
}

// force is kept for Commit, which passes it to PutInPlace. The inputs are compared before force is
// looked at, so --force cannot get past them. The 0 given to Fail is not used: the caller picks
// the exit status.
bool Output::Check(bool force, const std::vector<FileId> &inputs) {
  if (stream_) return true;
  replace_ = force;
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
  // The slash stays on the folder: "a/b.img" gives "a/", "/b.img" gives "/", and a bare "b.img"
  // gives ".".
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    cli::Fail("updpkg", 0, "cannot create %s: there is no folder %s", path_.c_str(),
              folder.c_str());
    return false;
  }
  return true;
}

bool Output::Open() {
  if (stream_) return true;
  fd_ = output::CreateBeside(path_, &tmp_, &error_);
  if (fd_ < 0) return false;
  // The stream has a descriptor of its own: the first stays for the sync.
  const int copy = dup(fd_);
  FILE *f = copy < 0 ? nullptr : fdopen(copy, "wb");
  if (f == nullptr) {
    error_ = "cannot create " + tmp_ + ": " + strerror(errno);
    // No FILE owns the copy yet, so it is closed by hand. fd_ goes back to -1 so that the
    // destructor does not discard the file a second time.
    if (copy >= 0) close(copy);
    output::Discard(fd_, tmp_);
    fd_ = -1;
    return false;
  }
  file_.Reset(f);
  return true;
}

bool Output::Commit() {
  if (stream_) {
    if (fflush(stdout) == 0) return true;
    error_ = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
  // Closing writes out what is still buffered, so a full disk may show first here. fd_ is still
  // set on this failure, and the destructor discards the file.
  if (!file_.Close()) {
    error_ = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
  const int fd = fd_;
  // The descriptor now goes to PutInPlace; cleared first, the destructor leaves it alone whether
  // the rename succeeds or not.
  fd_ = -1;
  return output::PutInPlace(fd, tmp_, path_, replace_, &error_);
}

void ReadQuietly(FILE *package, UpdatePackageInfoGetter *reader) {
  // The stream may stand anywhere after earlier reads, as after list's scan, and the reader is to
  // start at byte 0.
  rewind(package);
  device_reader::QuietStdout quiet;
  reader->Init(package);
}

}  // namespace updpkg
