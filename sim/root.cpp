// The device directory and path containment.
#include "sim/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace sim {

namespace {

// Keeps the one resolved root that device paths are mapped into. PowerOnRoot sets it and must run
// first; until then, or when DEVSIM_ROOT is refused, it is empty, and Resolve and WriteRootFile do
// nothing with the host. Resolve splits a path into components, rebuilds it in plain form and has
// StaysInside check where its links lead. ReadSmallFile and ReplaceHostFile take host paths as
// given, without that check.
std::string &TheRoot() {
  static std::string root;
  return root;
}

// Empty and "." components are dropped, so "/dev//./fb0" gives "dev" and "fb0"; ".." is kept for
// HasDotDot to find. The closing null is handled inside the loop so that the last component is
// stored too.
std::vector<std::string> Components(const char *path) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = path;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return parts;
}

// The added slash keeps siblings out: with the root "/tmp/dev", "/tmp/dev/x" is under it and
// "/tmp/dev2/x" is not. Both sides must come from realpath for this comparison to mean anything.
bool UnderRoot(const std::string &resolved) {
  const std::string &root = TheRoot();
  return resolved == root || resolved.compare(0, root.size() + 1, root + "/") == 0;
}

// The deepest existing part of `host` must resolve inside the root, so that no
// link in the device directory leads out of it.
bool StaysInside(const std::string &host) {
  // realpath fails on a path that does not exist yet, so missing components are cut from the end:
  // for a new file in an existing "log" folder, the second turn judges "log".
  std::string p = host;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(p.c_str(), resolved) != nullptr) return UnderRoot(resolved);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) return false;  // a dangling link
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash <= TheRoot().size()) return false;
    p.resize(slash);
  }
}

// A write may take only part: if 4 of 10 bytes go, the next starts at the fifth with 6 left. A
// result of 0 counts as failure, which keeps the loop from running forever.
bool WriteWhole(int fd, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The device's tmpfs does not outlive a power-on. Never through a link.
void EmptyMemoryFolder(const std::string &folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
    // A link in the folder is removed itself, not what it points to. File-system errors land in
    // ec, so an entry that cannot be removed does not stop the others.
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace

void PowerOnRoot() {
  std::string &root = TheRoot();
  // Cleared before the checks, so that a refused restart does not go on using the previous root.
  root.clear();
  const char *env = std::getenv("DEVSIM_ROOT");
  struct stat st;
  char resolved[PATH_MAX];
  const char *wrong = nullptr;
  if (env == nullptr || env[0] == '\0') {
    wrong = "is not set";
  } else if (::stat(env, &st) != 0 || !S_ISDIR(st.st_mode) ||
             ::realpath(env, resolved) == nullptr) {
    wrong = "names no folder";
  } else if (std::strcmp(resolved, "/") == 0) {
    // Compared in resolved form, so "/tmp/.." or a link to "/" is caught as well.
    wrong = "is the host's root";
  }
  if (wrong != nullptr) {
    // Said once per power-on, so that a run by hand does not fail in silence.
    std::fprintf(stderr,
                 "%s: DEVSIM_ROOT %s%s%s%s: every device call fails (devsim run sets it to a "
                 "device folder)\n",
                 program_invocation_short_name, wrong, env != nullptr && env[0] != '\0' ? " (" : "",
                 env != nullptr && env[0] != '\0' ? env : "",
                 env != nullptr && env[0] != '\0' ? ")" : "");
    return;
  }
  root = resolved;
  // This deletes files, so it comes only after the root has passed all the checks.
  EmptyMemoryFolder(root + "/dev/shm");
}

const std::string &RootPath() { return TheRoot(); }

bool HasDotDot(const char *path) {
  for (const std::string &c : Components(path)) {
    if (c == "..") return true;
  }
  return false;
}

bool Resolve(const char *path, std::string *device, std::string *host) {
  const std::string &root = TheRoot();
  if (root.empty()) {
    errno = ENOENT;
    return false;
  }
  if (path == nullptr) {
    errno = EFAULT;
    return false;
  }
  // A ".." is refused rather than folded away, because after a link it need not mean the parent
  // that the text shows.
  if (path[0] != '/' || HasDotDot(path)) {
    errno = EACCES;
    return false;
  }
  device->clear();
  for (const std::string &c : Components(path)) *device += "/" + c;
  // "/" has no components and would otherwise come out empty. Both outputs are already filled when
  // the link check below fails, so they count only on true.
  if (device->empty()) *device = "/";
  *host = root + (*device == "/" ? "" : *device);
  if (!StaysInside(*host)) {
    errno = EACCES;
    return false;
  }
  return true;
}

std::string ReadSmallFile(const std::string &hostPath) {
  std::string out;
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Written in place: the old content goes at the open, so a failed write leaves the file short.
bool ReplaceHostFile(const std::string &hostPath, const std::string &content) {
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteWhole(fd, content.data(), content.size());
  ::close(fd);
  return ok;
}

void WriteRootFile(const std::string &rel, const std::string &content, bool append) {
  const std::string &root = TheRoot();
  if (root.empty()) return;
  const size_t slash = rel.find('/');
  // Makes only the first folder: "log/events" makes "log". The result is ignored because the
  // folder mostly exists already; the open below decides.
  if (slash != std::string::npos) ::mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open((root + "/" + rel).c_str(), flags, 0644);
  if (fd < 0) return;
  WriteWhole(fd, content.data(), content.size());
  ::close(fd);
}

}  // namespace sim
