#include "sim/device_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace devsim {

bool Fail(std::string *error, const std::string &what) {
  if (error != nullptr) *error = what;
  return false;
}

bool WriteFile(const fs::path &path, const std::string &content, std::string *error, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, "cannot create " + path.string() + ": " + std::strerror(errno));
  const char *p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
      ::close(fd);
      return Fail(error, "cannot write " + path.string() + ": " + why);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0) {
    return Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return true;
}

// A file of `bytes` bytes, each `fill`, written in pieces: a panel's files
// are made without holding them in memory whatever the panel's size. Every
// byte is written, zeros too: the framebuffer memory is there whole, as a
// device's is, and a run's first drawing into a sparse one took the host a
// block allocation a page (0.8 ms of a run).
bool FillFile(const fs::path &path, uint64_t bytes, char fill, std::string *error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "cannot create " + path.string() + ": " + std::strerror(errno));
  bool ok = true;
  char piece[64 * 1024];
  std::memset(piece, fill, sizeof piece);
  for (uint64_t done = 0; ok && done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, bytes - done));
    const ssize_t wrote = ::write(fd, piece, n);
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      ok = false;
    } else {
      done += static_cast<uint64_t>(wrote);
    }
  }
  const int saved = errno;
  if (::close(fd) != 0 && ok)
    return Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  if (!ok) return Fail(error, "cannot write " + path.string() + ": " + std::strerror(saved));
  return true;
}

// A new folder beside `root`, on its file system, so that it can be renamed
// into place.
bool FolderBeside(const fs::path &root, const char *what, fs::path *made, std::string *error) {
  std::string pattern = (root.parent_path() / ("." + root.filename().string() + what)).string();
  pattern += "-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    return Fail(error,
                "cannot create a folder beside " + root.string() + ": " + std::strerror(errno));
  }
  // mkdtemp makes it for its owner alone; a device folder has the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(pattern.c_str(), 0777 & ~mask);
  *made = pattern;
  return true;
}

// The new device on the medium before it is put in place: each of its files
// and folders synced (its own, not the whole file system's).
bool SyncTree(const fs::path &root, std::string *error) {
  std::error_code ec;
  auto sync = [&](const fs::path &path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return Fail(error, "cannot sync " + path.string() + ": " + std::strerror(errno));
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    return ok || Fail(error, "cannot sync " + path.string() + ": " + std::strerror(saved));
  };
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st) && !sync(it->path(), 0)) return false;
    if (fs::is_directory(st) && !sync(it->path(), O_DIRECTORY)) return false;
  }
  if (ec) return Fail(error, "cannot sync " + root.string() + ": " + ec.message());
  return sync(root, O_DIRECTORY);
}

// Puts the whole new device `made` at `root`, in place of what is there.
bool PutInPlace(const fs::path &made, const fs::path &root, std::string *error) {
  std::error_code ec;
  // rename(2) replaces an empty folder; a device goes aside first.
  if (!fs::exists(root, ec) || fs::is_empty(root, ec)) {
    if (::rename(made.c_str(), root.c_str()) == 0) return true;
    return Fail(error,
                "cannot put the device in place at " + root.string() + ": " + std::strerror(errno));
  }
  fs::path old;
  if (!FolderBeside(root, ".old", &old, error)) return false;
  if (::rename(root.c_str(), old.c_str()) != 0) {
    fs::remove(old, ec);
    return Fail(error, "cannot move " + root.string() + " aside: " + std::strerror(errno));
  }
  if (::rename(made.c_str(), root.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    if (::rename(old.c_str(), root.c_str()) != 0) {
      return Fail(error, "cannot put the device in place at " + root.string() + " (" + why +
                             "); the device that was there is in " + old.string());
    }
    return Fail(error, "cannot put the device in place at " + root.string() + ": " + why);
  }
  fs::remove_all(old, ec);
  return true;
}

namespace {

// One file's bytes and mode, each failure with its own reason (the
// library's copy reports a full disk as an I/O error).
bool CopyFile(const fs::path &from, const fs::path &to, std::string *error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(error, "cannot read " + from.string() + ": " + std::strerror(errno));
  struct stat st;
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return Fail(error, "cannot create " + to.string() + ": " + std::strerror(saved));
  }
  char buf[64 * 1024];
  std::string why;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      why = "cannot read " + from.string() + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && why.empty();) {
      const ssize_t wrote = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (wrote <= 0) {
        why = "cannot write " + to.string() + ": " +
              (wrote < 0 ? std::strerror(errno) : "nothing was written");
      } else {
        done += wrote;
      }
    }
    if (!why.empty()) break;
  }
  ::close(in);
  if (::close(out) != 0 && why.empty()) {
    why = "cannot write " + to.string() + ": " + std::strerror(errno);
  }
  return why.empty() || Fail(error, why);
}

}  // namespace

// The card folder's tree, copied into the device's card.
bool CopyTree(const fs::path &from, const fs::path &to, std::string *error) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    // A link is copied as what it names, as a card copy of it would be.
    const fs::file_status st = it->status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (ec) return Fail(error, "cannot create " + target.string() + ": " + ec.message());
    } else if (fs::is_regular_file(st)) {
      if (!CopyFile(it->path(), target, error)) return false;
    } else {
      return Fail(error, "cannot copy " + it->path().string() + ": not a file or a folder");
    }
  }
  if (ec) return Fail(error, "cannot copy " + from.string() + ": " + ec.message());
  return true;
}

}  // namespace devsim
