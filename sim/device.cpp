// The device maker: lays out a device directory as sim/device.h lists it.
#include "sim/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/device_paths.h"
#include "base/le.h"
#include "storage/modules.h"
#include "tools/output_file.h"

namespace fs = std::filesystem;

namespace devsim {

namespace {

// Records the waveform tool's arguments (device paths, as the updater gave
// them) and the bytes of each file it was given (log/update-wf-got/NAME, by
// the file's last name), and exits with the status the test asked for.
const char kUpdateWf[] =
    "#!/bin/sh\n"
    "# Recording waveform tool of the simulated device.\n"
    "root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
    "line=\n"
    "mkdir -p \"$root/log/update-wf-got\"\n"
    "for a in \"$@\"; do\n"
    "  if [ -f \"$a\" ]; then cat \"$a\" > \"$root/log/update-wf-got/${a##*/}\"; fi\n"
    "  case \"$a\" in \"$root\"/*) a=${a#\"$root\"} ;; esac\n"
    "  line=\"$line${line:+ }$a\"\n"
    "done\n"
    "printf '%s\\n' \"$line\" >> \"$root/log/update-wf\"\n"
    "if [ -f \"$root/devsim/update-wf-status\" ]; then exit \"$(cat "
    "\"$root/devsim/update-wf-status\")\"; fi\n"
    "exit 0\n";

// Formats the window of a partition inside the disk image, at the place the
// simulated kernel last found it.
const char kMkdosfs[] =
    "#!/bin/sh\n"
    "# mkdosfs of the simulated device: formats a partition window in dev/mmcblk0.\n"
    "root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
    "dev=\n"
    "fat=32\n"
    "while [ $# -gt 0 ]; do\n"
    "  case \"$1\" in\n"
    "    -F) fat=$2; shift ;;\n"
    "    -*) ;;\n"
    "    *) dev=$1 ;;\n"
    "  esac\n"
    "  shift\n"
    "done\n"
    "case \"$dev\" in\n"
    "  */dev/mmcblk0p[0-9]*) n=${dev##*/dev/mmcblk0p} ;;\n"
    "  *) echo \"mkdosfs: $dev: not a partition of the simulated disk\" >&2; exit 1 ;;\n"
    "esac\n"
    "entry=$(awk -v n=\"$n\" '$1 == n { print $2, $3 }' \"$root/devsim/partitions\" 2>/dev/null)\n"
    "if [ -z \"$entry\" ]; then\n"
    "  echo \"mkdosfs: /dev/mmcblk0p$n: no such partition\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "set -- $entry\n"
    "PATH=$PATH:/usr/sbin:/sbin\n"
    "# Two warnings are the simulation's, not the device's: the window is given as\n"
    "# a block count inside the larger image file, and partition 1 of a small disk\n"
    "# has fewer clusters than mkfs.fat suggests for FAT32 (it formats all the same).\n"
    "said=$(mkfs.fat -F \"$fat\" --offset=\"$1\" \"$root/dev/mmcblk0\" $(($2 / 2)) 2>&1 "
    ">/dev/null)\n"
    "status=$?\n"
    "printf '%s\\n' \"$said\" |\n"
    "  grep -v -e '^$' -e 'less then suggested minimum' -e 'block count mismatch' >&2\n"
    "exit $status\n";

// A device path's place in the device directory.
fs::path Under(const fs::path &root, const char *devicePath) { return root / (devicePath + 1); }

// The result is the constant false, so a failing step can report and leave in one statement, as in
// `return Fail(...)` or `ok || Fail(...)`. A null `error` drops the text but still gives false.
bool Fail(std::string *error, const std::string &what) {
  if (error != nullptr) *error = what;
  return false;
}

// Opens with truncation, writes until nothing is left, then sets the mode again with fchmod,
// because open's mode is cut by the umask: 0755 under umask 077 would come out as 0700. The two
// tool scripts depend on their execute bits.
bool WriteFile(const fs::path &path, const std::string &content, std::string *error,
               mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, "cannot create " + path.string() + ": " + std::strerror(errno));
  const char *p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // A write of 0 bytes counts as a failure too; otherwise `left` would never shrink and the loop
    // could spin forever. The reason is taken before close, which may change errno.
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
      ::close(fd);
      return Fail(error, "cannot write " + path.string() + ": " + why);
    }
    // write may take less than it was offered, so the pointer and the count move by what was
    // really written and the loop offers the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  // Some file systems report a failed write as late as close, so its result decides success as
  // well.
  if (::close(fd) != 0) {
    return Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return true;
}

// A file of `bytes` bytes, each `fill`, written in pieces: a panel's files
// are made without holding them in memory whatever the panel's size. A fill
// of 0 is a sparse file, as the kernel's framebuffer memory starts zeroed.
bool FillFile(const fs::path &path, uint64_t bytes, char fill, std::string *error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "cannot create " + path.string() + ": " + std::strerror(errno));
  bool ok = true;
  // ftruncate on the newly emptied file gives it its length without writing data; the gap reads
  // back as zeros.
  if (fill == 0) {
    ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  } else {
    char piece[64 * 1024];
    std::memset(piece, fill, sizeof piece);
    for (uint64_t done = 0; ok && done < bytes;) {
      // The last piece is cut to what remains: 960000 bytes go out as 14 pieces of 65536 and one
      // of 42496, when each write is taken whole. The minimum is taken in 64 bits, before the
      // narrowing to size_t.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, bytes - done));
      const ssize_t wrote = ::write(fd, piece, n);
      if (wrote <= 0) {
        // A write that returns 0 does not set errno, so one is supplied here for the message built
        // after the loop.
        if (wrote == 0) errno = EIO;
        ok = false;
      } else {
        done += static_cast<uint64_t>(wrote);
      }
    }
  }
  // Kept before close, which may overwrite errno. The write's or ftruncate's own reason is
  // reported in preference to one from close.
  const int saved = errno;
  if (::close(fd) != 0 && ok)
    return Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  if (!ok) return Fail(error, "cannot write " + path.string() + ": " + std::strerror(saved));
  return true;
}

// Writes at a byte offset without moving the descriptor's position. A short write counts as
// failure and is not continued.
bool WriteAt(int fd, uint64_t offset, const void *data, size_t n) {
  return ::pwrite(fd, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Writes the version block, the OEM record and the serial at their distances from the end of the
// disk. Each buffer starts zeroed, so unused bytes are stored as zeros. The copies here check no
// lengths: CreateDevice must have checked the project, the serial and the disk size first.
bool WriteTail(int fd, uint32_t sectors, const DeviceOptions &options, std::string *error) {
  unsigned char block[kVersionBlockBytes] = {0};
  for (int slot = 0; slot < kModuleCount; ++slot) {
    // Each slot takes 8 bytes: the tag from byte 0 and the version, little-endian, from byte 4.
    // Slot 2 thus has its tag at byte 16 and its version at bytes 20 to 23. A tag longer than 4
    // bytes would be partly overwritten by the version, and `versions` has room for 8 slots.
    std::memcpy(block + 8 * slot, kModules[slot].tag,
                static_cast<size_t>(kModules[slot].tagLength));
    PutLe32(block + 8 * slot + 4, static_cast<uint32_t>(options.versions[slot]));
  }
  unsigned char oem[kOEMInfoRecordBytes] = {0};
  // The name starts at byte 4 of the record; the four bytes before it stay zero.
  std::memcpy(oem + 4, options.project.data(), options.project.size());
  unsigned char serial[kSerialBytes] = {0};
  std::memcpy(serial, options.serial.data(), options.serial.size());
  if (!WriteAt(fd, SectorBeforeEnd(sectors, kVersionBlockSectorsBeforeEnd), block, sizeof block) ||
      !WriteAt(fd, SectorBeforeEnd(sectors, kOEMInfoSectorsBeforeEnd), oem, sizeof oem) ||
      !WriteAt(fd, SectorBeforeEnd(sectors, kSerialSectorsBeforeEnd), serial, sizeof serial)) {
    return Fail(error, "cannot write the device's records");
  }
  return true;
}

// Refuses to replace a folder that is not a device: only what devsim made
// may be replaced.
bool MayReplace(const fs::path &root, std::string *error) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return true;
  // Tested before is_empty, which is also true for a regular file of zero length; such a file
  // would otherwise pass as an empty folder.
  if (!fs::is_directory(root, ec)) return Fail(error, root.string() + " is not a folder");
  if (fs::is_empty(root, ec)) return true;
  // BuildDevice writes devsim/panel into each device it completes, so its presence is the mark of
  // a replaceable folder.
  if (!fs::exists(root / "devsim" / "panel", ec)) {
    return Fail(error, root.string() + " is not empty and is not a device folder");
  }
  return true;
}

// A new folder beside `root`, on its file system, so that it can be renamed
// into place.
bool FolderBeside(const fs::path &root, const char *what, fs::path *made, std::string *error) {
  // For a root of /tmp/dev1 and ".new" the pattern is /tmp/.dev1.new-XXXXXX. The root needs a real
  // last name and a parent, which CreateDevice sees to by trimming slashes and making the path
  // absolute.
  std::string pattern = (root.parent_path() / ("." + root.filename().string() + what)).string();
  pattern += "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
  // `pattern` holds the real name.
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
  // Opens read-only, which is enough for fsync. Folders are passed O_DIRECTORY, so the open fails
  // if the path is something else.
  auto sync = [&](const fs::path &path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return Fail(error, "cannot sync " + path.string() + ": " + std::strerror(errno));
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    return ok || Fail(error, "cannot sync " + path.string() + ": " + std::strerror(saved));
  };
  // The error_code forms are used so that a failed step ends the loop instead of throwing; `ec` is
  // looked at after the loop to tell such a stop from a normal end.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // Syncing a file does not by itself secure its name in the folder that holds it, so folders
    // are synced as well as files.
    if (fs::is_regular_file(st) && !sync(it->path(), 0)) return false;
    if (fs::is_directory(st) && !sync(it->path(), O_DIRECTORY)) return false;
  }
  if (ec) return Fail(error, "cannot sync " + root.string() + ": " + ec.message());
  // The iterator yields what is below `root` but not `root` itself, so it is synced last.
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
  // This makes an empty folder with a unique name, which the next rename can replace with the old
  // device.
  if (!FolderBeside(root, ".old", &old, error)) return false;
  if (::rename(root.c_str(), old.c_str()) != 0) {
    fs::remove(old, ec);
    return Fail(error, "cannot move " + root.string() + " aside: " + std::strerror(errno));
  }
  // Between the two renames nothing stands at `root`. If this one fails, the old device is renamed
  // back, and if that fails too, the message says where the old device is left.
  if (::rename(made.c_str(), root.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    if (::rename(old.c_str(), root.c_str()) != 0) {
      return Fail(error, "cannot put the device in place at " + root.string() + " (" + why +
                             "); the device that was there is in " + old.string());
    }
    return Fail(error, "cannot put the device in place at " + root.string() + ": " + why);
  }
  // The new device is in place by now, so a failure to delete the old one does not turn the result
  // into a failure.
  fs::remove_all(old, ec);
  return true;
}

// Declared ahead because CreateDevice calls it, while its body follows together with the copy
// helpers it uses.
bool BuildDevice(const fs::path &root, const DeviceOptions &options, std::string *error);

}  // namespace

// Checks the options before touching the disk, then builds in a folder beside the target, syncs
// it, and renames it into place. The temporary folder's name is remembered while it exists and
// forgotten once it has been renamed or removed.
bool CreateDevice(const std::string &rootText, const DeviceOptions &options, std::string *error) {
  if (rootText.empty()) return Fail(error, "no device folder given");
  // The upper bound is what fits in 32 bits, since BuildDevice narrows the count to uint32_t for
  // WriteTail.
  if (options.sectors == 0 || options.sectors > 0xFFFFFFFFull) {
    return Fail(error, "the device size must be 1 to 4294967295 sectors");
  }
  // Keeps the OEM record's sector from falling before the start of the disk. One check serves the
  // three records as long as neither of the others lies further from the end.
  if (options.withInfo && options.sectors <= kOEMInfoSectorsBeforeEnd) {
    return Fail(error, "the device is too small for its records");
  }
  // The name must be shorter than the room after byte 4, so at least one zero byte follows it in
  // the record.
  if (options.project.size() >= kOEMInfoRecordBytes - 4) {
    return Fail(error, "the project name is longer than 63 characters");
  }
  // Unlike the project name, a serial may fill its field completely, with no zero after it.
  if (options.serial.size() > kSerialBytes)
    return Fail(error, "the serial is longer than 128 bytes");
  if (options.panelWidth <= 0 || options.panelHeight <= 0 || options.panelWidth > kMaxPanelSide ||
      options.panelHeight > kMaxPanelSide ||
      (options.panelBpp != 8 && options.panelBpp != 16 && options.panelBpp != 24 &&
       options.panelBpp != 32)) {
    return Fail(error, "the panel's sides must be 1 to " + std::to_string(kMaxPanelSide) +
                           " pixels and its depth 8, 16, 24 or 32 bits");
  }
  // With a trailing slash, as in "/tmp/dev/", the path's last name would be empty and its parent
  // would be the folder itself, so the temporary folder would land inside the target. A lone "/"
  // is kept.
  std::string trimmed = rootText;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A bare name such as "dev" has an empty parent path; made absolute, it has a parent to create
  // and to build in.
  const fs::path target = fs::absolute(fs::path(trimmed));
  if (!MayReplace(target, error)) return false;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return Fail(error, "cannot create " + target.parent_path().string() + ": " + ec.message());
  fs::path root;
  {
    // An interrupt from here on removes the folder being built.
    output::HoldSignals hold;
    if (!FolderBeside(target, ".new", &root, error)) return false;
    // Making the folder and remembering it share one hold. If it cannot be remembered it is
    // removed at once, so no build starts in a folder that an interrupt would leave behind.
    if (!output::Remember(root.string())) {
      fs::remove_all(root, ec);
      return Fail(error,
                  "cannot create a folder beside " + target.string() + ": its name is too long");
    }
  }
  // The sync comes before the rename, so the final name is not given to files whose bytes may
  // still be unwritten.
  bool built = BuildDevice(root, options, error) && SyncTree(root, error);
  if (built) {
    output::HoldSignals hold;
    // On failure PutInPlace leaves the new folder under its temporary name, so it is removed here.
    // The rename, the removal and the forgetting stay under one hold.
    built = PutInPlace(root, target, error);
    if (!built) fs::remove_all(root, ec);
    output::Forget(root.string());
  } else {
    output::HoldSignals hold;
    fs::remove_all(root, ec);
    output::Forget(root.string());
  }
  return built && output::SyncFolderOf(target.string(), error);
}

namespace {

// One file's bytes and mode, each failure with its own reason (the
// library's copy reports a full disk as an I/O error).
bool CopyFile(const fs::path &from, const fs::path &to, std::string *error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(error, "cannot read " + from.string() + ": " + std::strerror(errno));
  struct stat st;
  // Keeps the permission bits along with set-user-ID, set-group-ID and sticky, and drops the file
  // type. If fstat fails, 0644 is used.
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return Fail(error, "cannot create " + to.string() + ": " + std::strerror(saved));
  }
  char buf[64 * 1024];
  // Empty means no failure so far. The first reason stops the copying, and a later close error
  // does not replace it.
  std::string why;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      why = "cannot read " + from.string() + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Continues after a partial write: if 40000 of 65536 bytes are taken, the next write offers
    // the other 25536 from offset 40000.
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

// The card folder's tree, copied into the device's card.
bool CopyTree(const fs::path &from, const fs::path &to, std::string *error) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    // A link is copied as what it names, as a card copy of it would be.
    const fs::file_status st = it->status(ec);
    if (ec) break;
    // The iterator gives a folder before its contents, so the target folder exists when CopyFile
    // opens a file in it.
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

// Fills an empty `root`: folders first, then the disk image and its records, the small files and
// tools, the logs, and the card. It stops at the first failure and leaves the partial tree for
// CreateDevice to remove.
bool BuildDevice(const fs::path &root, const DeviceOptions &options, std::string *error) {
  std::error_code ec;
  // Under drops the leading slash of a device path, because joining an absolute path would discard
  // `root`. WriteFile and FillFile create no folders, so the parents must be here first.
  const fs::path folders[] = {Under(root, kDiskDevice).parent_path(),
                              Under(root, kDiskSizeFile).parent_path(),
                              Under(root, kRebootFlagFile).parent_path(),
                              Under(root, kLedBrightnessFile).parent_path(),
                              root / "dev" / "shm",
                              root / "bin",
                              root / "sbin",
                              root / "log",
                              root / "devsim"};
  for (const fs::path &f : folders) {
    fs::create_directories(f, ec);
    if (ec) return Fail(error, "cannot create " + f.string() + ": " + ec.message());
  }

  const uint32_t sectors = static_cast<uint32_t>(options.sectors);
  const fs::path image = Under(root, kDiskDevice);
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "cannot create " + image.string() + ": " + std::strerror(errno));
  // Sets the length without writing data: the default 2097152 sectors give a 1 GiB image that
  // reads as zeros. Without `withInfo` its tail stays zero too.
  bool ok = ::ftruncate(fd, static_cast<off_t>(options.sectors * 512)) == 0;
  if (!ok) Fail(error, "cannot size " + image.string() + ": " + std::strerror(errno));
  if (ok && options.withInfo) ok = WriteTail(fd, sectors, options, error);
  ::close(fd);
  if (!ok) return false;

  // Widened before multiplying, so the product is computed in 64 bits.
  const uint64_t panelPixels = static_cast<uint64_t>(options.panelWidth) * options.panelHeight;
  const std::string panel = std::to_string(options.panelWidth) + " " +
                            std::to_string(options.panelHeight) + " " +
                            std::to_string(options.panelBpp) + "\n";
  // The framebuffer's size follows the depth, while panel.raw has 2 bytes a pixel at any depth:
  // 600 x 800 at 24 bits gives 1440000 and 960000 bytes. The panel starts with each pixel 0xFFFF.
  // The chain stops at the first failure, which has already set the error.
  if (!WriteFile(Under(root, kDiskSizeFile), std::to_string(options.sectors) + "\n", error) ||
      !WriteFile(Under(root, kRebootFlagFile), "0\n", error) ||
      !WriteFile(Under(root, kLedBrightnessFile), "", error) ||
      !FillFile(Under(root, kFramebufferDevice), panelPixels * options.panelBpp / 8, '\0', error) ||
      !WriteFile(root / "devsim/panel", panel, error) ||
      !FillFile(root / "devsim/panel.raw", panelPixels * 2, '\xFF', error) ||
      !WriteFile(root / "bin/update-wf", kUpdateWf, error, 0755) ||
      !WriteFile(root / "sbin/mkdosfs", kMkdosfs, error, 0755)) {
    return false;
  }
  // These logs exist, empty, from the start. log/update-wf is not among them: the waveform script
  // creates it when it first appends a line.
  for (const char *log : {"commands", "eink", "sleep", "echo", "events"}) {
    if (!WriteFile(root / "log" / log, "", error)) return false;
  }

  // The card folder is made even when no `cardDir` is given, so a new device starts with an empty
  // card in.
  const fs::path card = root / "mnt" / "updatesd";
  fs::create_directories(card, ec);
  if (ec) return Fail(error, "cannot create " + card.string() + ": " + ec.message());
  if (!options.cardDir.empty()) {
    if (!fs::is_directory(options.cardDir, ec)) {
      return Fail(error, options.cardDir + " is not a folder");
    }
    if (!CopyTree(options.cardDir, card, error)) return false;
  }
  return true;
}

}  // namespace

}  // namespace devsim
