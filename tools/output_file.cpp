// Outputs put in place whole, and removed when a signal ends the tool.
#include "tools/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace output {

namespace {

constexpr int kSlots = 4;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written only with the signals held, read by the handler.
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_used[kSlots];
bool g_installed = false;

struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Removes `name` under `dir`, a folder with everything in it; whether it
// is gone. Only system calls: it runs in a signal handler.
bool RemoveTree(int dir, const char *name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  if (depth > 32) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buf[2048];
  // Removing entries while reading moves the rest: read from the start again
  // while a pass removes something (an entry that stays ends the passes).
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + at);
        at += d->d_reclen;
        const char *e = d->d_name;
        if (e[0] == '.' && (e[1] == '\0' || (e[1] == '.' && e[2] == '\0'))) continue;
        removed = RemoveTree(fd, e, depth + 1) || removed;
      }
    }
  }
  ::close(fd);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

void OnSignal(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) RemoveTree(AT_FDCWD, g_paths[i], 0);
  }
  // Ends the process as the signal would have: it is held until the handler
  // returns, then acts at its default.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A signal the tool was started with ignored stays ignored.
void Install() {
  if (g_installed) return;
  g_installed = true;
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    ::sigemptyset(&sa.sa_mask);
    for (int other : kSignals) ::sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

bool Fail(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
  return false;
}

std::string FolderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HoldSignals::HoldSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kSignals) ::sigaddset(&set, sig);
  held_ = ::sigprocmask(SIG_BLOCK, &set, &before_) == 0;
}

// The mask as it was: a hold inside another keeps the outer one.
HoldSignals::~HoldSignals() {
  if (held_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

bool Remember(const std::string &path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  HoldSignals hold;
  Install();
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
    g_used[i] = 1;
    return true;
  }
  return false;
}

void Forget(const std::string &path) {
  HoldSignals hold;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] && path == g_paths[i]) g_used[i] = 0;
  }
}

int CreateBeside(const std::string &out, std::string *temp, std::string *error) {
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
  std::string pattern = folder + "." + name + ".XXXXXX";
  HoldSignals hold;
  const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) {
    Fail(error, "cannot create a file beside " + out + ": " + std::strerror(errno));
    return -1;
  }
  if (!Remember(pattern)) {
    ::close(fd);
    ::unlink(pattern.c_str());
    Fail(error, "cannot create a file beside " + out + ": too many at once, or its name too long");
    return -1;
  }
  // mkostemp makes it for its owner alone; an output has the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  *temp = pattern;
  return fd;
}

void Discard(int fd, const std::string &temp) {
  if (fd >= 0) ::close(fd);
  HoldSignals hold;
  ::unlink(temp.c_str());
  Forget(temp);
}

bool SyncFolderOf(const std::string &path, std::string *error) {
  const std::string folder = FolderOf(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot sync " + folder + ": " + std::strerror(errno));
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  return ok || Fail(error, "cannot sync " + folder + ": " + std::strerror(saved));
}

bool PutInPlace(int fd, const std::string &temp, const std::string &out, bool replace,
                std::string *error) {
  if (::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    Discard(fd, temp);
    return Fail(error, "cannot write " + out + ": " + why);
  }
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    Discard(-1, temp);
    return Fail(error, "cannot write " + out + ": " + why);
  }
  {
    HoldSignals hold;
    int moved;
    if (replace) {
      moved = ::rename(temp.c_str(), out.c_str());
    } else {
      moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
      // A file system without the flag: a link, which refuses an existing name too.
      if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        moved = ::link(temp.c_str(), out.c_str());
        if (moved == 0) ::unlink(temp.c_str());
      }
    }
    if (moved != 0) {
      const std::string why = errno == EEXIST ? "it exists" : std::strerror(errno);
      ::unlink(temp.c_str());
      Forget(temp);
      return Fail(error, "cannot put " + out + " in place: " + why);
    }
    Forget(temp);
  }
  return SyncFolderOf(out, error);
}

}  // namespace output
