// devsim: makes simulated devices, runs the updater on them across restarts,
// shows their state and writes the panel's picture.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/sim.h"
#include "storage/modules.h"

#ifndef DEVSIM_DEFAULT_UPDATER
#define DEVSIM_DEFAULT_UPDATER ""
#endif

namespace {

const char kLedFile[] = "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness";
const char kRebootFlagFile[] = "/sys/class/misc/reboot-flag/reboot";
// The logs whose length devsim/runs records at the start of each run.
const char *const kRunLogs[] = {"commands", "eink", "sleep", "echo", "events", "update-wf"};

// The status 2 sets a wrong command line apart from a failure met while working, for which Error
// returns 1. Callers end with `return Usage();`.
int Usage() {
  std::fprintf(
      stderr,
      "usage:\n"
      "  devsim create DIR [--size N|NK|NM|NG] [--project NAME] [--version MODULE=V]...\n"
      "                [--serial S] [--no-info] [--panel WxH[xBPP]] [--card FOLDER]\n"
      "  devsim run DIR MODE PACKAGE [--max-runs N] [--updater PATH] [--argv0 NAME]\n"
      "  devsim show DIR\n"
      "  devsim screen DIR OUT.png [--scale N] [--outline]\n"
      "MODULE is one of: boot hard oem rckn rcfs kn logo fs. A size without a suffix\n"
      "counts 512-byte sectors; K, M and G count bytes in units of 1024, 1024^2, 1024^3.\n");
  return 2;
}

// Returning 1 lets a subcommand report and leave in one statement. RunOnce ignores the value,
// because its own failure result is -1.
int Error(const std::string &text) {
  std::fprintf(stderr, "devsim: %s\n", text.c_str());
  return 1;
}

// `out` is emptied before the file is opened, so a failed open leaves "" and not the caller's old
// text. Slurp depends on that.
bool ReadFile(const std::string &path, std::string *out) {
  out->clear();
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// A missing file and an empty one look the same here. Callers that must tell them apart use
// ReadFile, as Run does for the power-cut marker.
std::string Slurp(const std::string &path) {
  std::string s;
  ReadFile(path, &s);
  return s;
}

// A final line end adds no empty line, but empty lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b", and "" gives no lines. CountLines depends on this to count records.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // When the last line has no line end, this moves one past the size, which also ends the loop.
    at = end + 1;
  }
  return lines;
}

// Buffered bytes may reach the disk only in fclose, so its result counts too. It is called before
// `ok` is tested, so the file is closed after a short write as well.
bool WriteText(const std::string &path, const std::string &text, bool append) {
  FILE *f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Accepts the text only if strtoll consumed it all, so "12a" fails on the 'a'. `value` is left
// untouched on failure, and callers' defaults survive.
bool ParseInt(const std::string &text, long long min, long long max, long long *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// Takes the text by value because the suffix is cut off before the number is parsed. "2K" becomes
// 2 * 1024 / 512 = 4 sectors, while "4" without a suffix is 4 sectors as it stands.
bool ParseSize(std::string text, uint64_t *sectors) {
  if (text.empty()) return false;
  uint64_t unit = 0;  // bytes per count; 0: sectors
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1024;
      break;
    case 'M':
    case 'm':
      unit = 1024 * 1024;
      break;
    case 'G':
    case 'g':
      unit = 1024 * 1024 * 1024;
      break;
  }
  if (unit != 0) text.pop_back();
  long long n = 0;
  if (!ParseInt(text, 1, 1ll << 40, &n)) return false;
  if (unit == 0) {
    *sectors = static_cast<uint64_t>(n);
    return true;
  }
  *sectors = static_cast<uint64_t>(n) * unit / kSectorSize;
  return *sectors > 0;
}

// Expects DIR first and the options after it. They are gathered in `o`, over the defaults
// DeviceOptions starts with, and CreateDevice is called once after the loop, so a bad option is
// reported before anything is made.
int Create(int argc, char **argv) {
  if (argc < 1) return Usage();
  const std::string dir = argv[0];
  devsim::DeviceOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--no-info") {
      o.withInfo = false;
      continue;
    }
    // --no-info was handled above because it takes no value. The options below all take the next
    // argument.
    if (i + 1 >= argc) return Error("option " + opt + " needs a value");
    const std::string value = argv[++i];
    long long n = 0;
    if (opt == "--size") {
      if (!ParseSize(value, &o.sectors)) return Error("bad size: " + value);
    } else if (opt == "--project") {
      o.project = value;
    } else if (opt == "--serial") {
      o.serial = value;
    } else if (opt == "--card") {
      o.cardDir = value;
    } else if (opt == "--version") {
      // The text before '=' must be a module's whole tag. In "rcfs=7", eq is 4 and the number
      // starts at index 5. Without '=' no module matches, and the value is refused before any
      // number is parsed.
      const size_t eq = value.find('=');
      const ModuleInfo *module = nullptr;
      for (const ModuleInfo &m : kModules) {
        if (eq != std::string::npos && value.compare(0, eq, m.tag) == 0 &&
            std::strlen(m.tag) == eq) {
          module = &m;
        }
      }
      if (module == nullptr || !ParseInt(value.substr(eq + 1), INT32_MIN, INT32_MAX, &n)) {
        return Error("bad version: " + value +
                     " (MODULE=V, MODULE one of boot hard oem rckn rcfs "
                     "kn logo fs)");
      }
      // The version is stored by the module's slot and not by its place in kModules. Repeating the
      // option for one module keeps the last value.
      o.versions[module->slot] = static_cast<int>(n);
    } else if (opt == "--panel") {
      // The depth stays 16 unless a third number follows. %n stores how many characters were read
      // and does not add to sscanf's result, so "600x800x16" gives got 2 and used 7, and value[7]
      // is the second 'x'.
      int w = 0, h = 0, bpp = 16, used = 0;
      const int got = std::sscanf(value.c_str(), "%dx%d%n", &w, &h, &used);
      if (got == 2 && value[static_cast<size_t>(used)] == 'x') {
        std::sscanf(value.c_str() + used, "x%d%n", &bpp, &used);
      }
      if (got != 2 || w <= 0 || h <= 0) return Error("bad panel size: " + value + " (WxH[xBPP])");
      o.panelWidth = w;
      o.panelHeight = h;
      o.panelBpp = bpp;
    } else {
      return Error("unknown option " + opt);
    }
  }
  std::string error;
  if (!devsim::CreateDevice(dir, o, &error)) return Error(error);
  std::printf("devsim: created %s: %llu sectors, %s, panel %dx%dx%d\n", dir.c_str(),
              static_cast<unsigned long long>(o.sectors), o.withInfo ? "with info" : "no info",
              o.panelWidth, o.panelHeight, o.panelBpp);
  return 0;
}

// A log that does not exist yet counts as 0 lines, which is the right starting point for a
// device's first run.
size_t CountLines(const std::string &path) { return Lines(Slurp(path)).size(); }

// Looks first at DEVSIM_UPDATER, then for updater-sim beside the devsim executable, then at the
// built-in path. If none of these yields anything, the path beside devsim is returned although it
// does not exist, so that the start error names it.
std::string DefaultUpdater(const char *self) {
  const char *env = std::getenv("DEVSIM_UPDATER");
  if (env != nullptr && env[0] != '\0') return env;
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. If the
  // link cannot be read, argv[0] stands in for the executable's path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string me = n > 0 ? std::string(buf, static_cast<size_t>(n)) : self;
  const size_t slash = me.rfind('/');
  // The name without its last part is the folder: /opt/bin/devsim leads to /opt/bin/updater-sim. A
  // bare name without a slash leads to ./updater-sim.
  const std::string beside =
      (slash == std::string::npos ? "." : me.substr(0, slash)) + "/updater-sim";
  if (Exists(beside)) return beside;
  return DEVSIM_DEFAULT_UPDATER[0] != '\0' ? DEVSIM_DEFAULT_UPDATER : beside;
}

// Runs the updater once; returns its wait status, or -1 when it could not be
// started. Its standard output goes to ours and to `out`.
int RunOnce(const std::string &root, const std::string &updater, const std::string &argv0,
            const std::string &mode, const std::string &package, const std::string &outPath) {
  int out[2], report[2];
  // The second pipe tells a failed start from a normal exit. Its ends close on exec, so a
  // successful execv leaves the parent reading end of file, while a failed one lets the child send
  // its errno.
  if (::pipe(out) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Text still in the buffer at the fork would be copied into the child as well.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child turns its standard output into the pipe and names the device folder in DEVSIM_ROOT
  // before it becomes the updater. If execv returns, it leaves through _exit, which runs none of
  // the exit handlers inherited from the parent.
  if (pid == 0) {
    ::close(out[0]);
    ::close(report[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    ::setenv("DEVSIM_ROOT", root.c_str(), 1);
    // The program started is `updater`, but the name it sees as its own argv[0] is `argv0`. The
    // two may differ, and by default they do.
    char *args[] = {const_cast<char *>(argv0.c_str()), const_cast<char *>(mode.c_str()),
                    const_cast<char *>(package.c_str()), nullptr};
    ::execv(updater.c_str(), args);
    // Saved at once, because a later call could change errno.
    const int e = errno;
    // If this write fails too, the parent sees an ordinary exit with status 127.
    if (::write(report[1], &e, sizeof e) < 0) {
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  FILE *saved = std::fopen(outPath.c_str(), "wb");
  char buf[4096];
  // The read ends when the last write end of the pipe is closed. That is why the parent closed its
  // own copy above: with it open, this loop would wait forever. A process that the updater leaves
  // behind with the same output also keeps the loop going.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    // A log file that could not be created does not stop the run; the output still reaches
    // standard output.
    if (saved != nullptr) std::fwrite(buf, 1, static_cast<size_t>(n), saved);
  }
  if (saved != nullptr) std::fclose(saved);
  ::close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained. In the other order, an updater that filled the pipe
  // would block on its write while the parent waited for it to exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  // A whole int means that execv failed. After a successful start the read returns 0 bytes.
  const bool failed = ::read(report[0], &execError, sizeof execError) == sizeof execError;
  ::close(report[0]);
  if (failed) {
    Error("cannot start " + updater + ": " + std::strerror(execError));
    return -1;
  }
  return status;
}

// Each turn of the loop stands for one boot of the device: note the log lengths, clear the
// markers, run the updater, then decide from the markers it left whether to start it again.
int Run(int argc, char **argv, const char *self) {
  if (argc < 3) return Usage();
  char resolved[PATH_MAX];
  // The resolved path is absolute, so DEVSIM_ROOT does not depend on the updater's working
  // directory. The file devsim/panel is what marks a folder as a device.
  if (::realpath(argv[0], resolved) == nullptr ||
      !Exists(std::string(resolved) + "/devsim/panel")) {
    return Error(std::string(argv[0]) + " is not a device folder");
  }
  const std::string root = resolved;
  const std::string mode = argv[1], package = argv[2];
  std::string updater, argv0 = "/usr/bin/updater";
  long long maxRuns = 2;
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Error("option " + opt + " needs a value");
    const std::string value = argv[++i];
    if (opt == "--max-runs") {
      if (!ParseInt(value, 1, 1000, &maxRuns)) return Error("bad run count: " + value);
    } else if (opt == "--updater") {
      updater = value;
    } else if (opt == "--argv0") {
      argv0 = value;
    } else {
      return Error("unknown option " + opt);
    }
  }
  if (updater.empty()) updater = DefaultUpdater(self);

  const std::string runsFile = root + "/devsim/runs";
  // devsim/runs gets one line for each run, so its line count is the number of the last run, and
  // numbering continues across separate calls of devsim.
  int number = static_cast<int>(CountLines(runsFile));
  for (long long done = 0; done < maxRuns; ++done) {
    ++number;
    std::string start = std::to_string(number);
    for (const char *log : kRunLogs) {
      // Makes a line such as "3 commands=12 eink=40 sleep=2 ...". Because it is taken before the
      // run, 40 is also the zero-based index of the first eink line this run will add, which
      // LastRunRects uses.
      start += std::string(" ") + log + "=" + std::to_string(CountLines(root + "/log/" + log));
    }
    WriteText(runsFile, start + "\n", true);
    ::unlink((root + "/devsim/reboot-requested").c_str());
    ::unlink((root + "/devsim/power-cut").c_str());

    // The two markers were removed just above, so a marker found after this call comes from this
    // run and not from an earlier one.
    const int status = RunOnce(root, updater, argv0, mode, package,
                               root + "/log/run-" + std::to_string(number) + ".out");
    if (status == -1) return 1;
    // Puts both kinds of ending into one number, as a shell does: exit(3) gives 3, and death by
    // signal 9 gives 128 + 9 = 137.
    const int exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : status;
    std::string cut;
    // A power cut needs both the marker file and the agreed exit status; either one alone is
    // treated as an ordinary ending. It also stops the loop, even when runs are left.
    if (ReadFile(root + "/devsim/power-cut", &cut) && exitStatus == sim::kPowerCutStatus) {
      while (!cut.empty() && cut.back() == '\n') cut.pop_back();
      std::printf("devsim: run %d: power cut at device write %s\n", number, cut.c_str());
      break;
    }
    const bool restarted = Exists(root + "/devsim/reboot-requested");
    std::printf("devsim: run %d: %s, exit status %d\n", number, restarted ? "restarted" : "ended",
                exitStatus);
    std::fflush(stdout);
    // The updater starts again only after a requested restart, and only while the update card's
    // folder mnt/updatesd is still there. maxRuns bounds a device that keeps restarting.
    if (!restarted || !Exists(root + "/mnt/updatesd")) break;
  }
  return 0;
}

// ---- show ----

struct Device {
  std::string root;
  uint32_t sectors = 0;
  std::string image;  // path
};

// `out` has n bytes even on failure, zeros where nothing was read. A short read counts as failure,
// so a record running past the image's end is refused whole.
bool ReadAt(const std::string &path, uint64_t offset, size_t n, std::string *out) {
  out->assign(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::pread(fd, &(*out)[0], n, static_cast<off_t>(offset));
  ::close(fd);
  return got == static_cast<ssize_t>(n);
}

// Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201 = 513. The caller must
// make sure that four bytes exist from `at` on.
uint32_t Le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Stops at the first NUL, so a record's padding is not shown, and writes bytes outside printable
// ASCII as hex: 0x1B becomes \x1B. A field filled to its last byte needs no NUL, because the
// string's own length ends the loop.
std::string Printable(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Removes trailing characters only. ParseInt wants the whole text to be a number, so the line end
// of a sys file must go first.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

const char *LedMode(const std::string &value) {
  if (value == "3") return "lit";
  if (value == "4") return "dark";
  if (value == "5") return "flashing 1 Hz";
  if (value == "6") return "flashing 4 Hz";
  return "unknown";
}

// Reads the device and changes nothing. The size is settled first, because the version block, OEM
// record and serial are all found by counting sectors back from the disk's end.
int Show(int argc, char **argv) {
  if (argc != 1) return Usage();
  Device d;
  d.root = argv[0];
  d.image = d.root + "/dev/mmcblk0";
  if (!Exists(d.root + "/devsim/panel")) return Error(d.root + " is not a device folder");
  struct stat st;
  long long sizeFile = 0;
  // The kernel's size file comes first and the image's length is the fallback. With neither,
  // sectors stays 0 and the checks below skip the records at the end. The upper limit makes the
  // cast to 32 bits exact.
  if (ParseInt(Trim(Slurp(d.root + "/sys/block/mmcblk0/size")), 1, 0xFFFFFFFFll, &sizeFile)) {
    d.sectors = static_cast<uint32_t>(sizeFile);
  } else if (::stat(d.image.c_str(), &st) == 0) {
    d.sectors = static_cast<uint32_t>(st.st_size / kSectorSize);
  }
  std::printf("Device %s\n", d.root.c_str());
  // 2048 sectors of 512 bytes make one MiB, so 2097152 sectors print as 1024.0.
  std::printf("  size: %u sectors (%.1f MiB)\n", d.sectors, d.sectors / 2048.0);

  std::string block;
  const uint64_t blockAt = SectorBeforeEnd(d.sectors, kVersionBlockSectorsBeforeEnd);
  // The size is tested before ReadAt, since on a smaller disk the block would begin before the
  // image does.
  const bool haveBlock = d.sectors > kVersionBlockSectorsBeforeEnd &&
                         ReadAt(d.image, blockAt, kVersionBlockBytes, &block);
  const bool info = haveBlock && block.compare(0, 4, "boot") == 0;
  std::printf("\nVersions (version block at byte %llu): %s\n",
              static_cast<unsigned long long>(blockAt),
              info ? "present, begins with \"boot\"" : "absent, does not begin with \"boot\"");
  // The table depends on the block being readable, not on it beginning with "boot", so the raw
  // slots can be inspected even when the block is reported absent.
  if (haveBlock) {
    std::printf("  %-4s  %-13s  %-6s  %s\n", "slot", "module", "tag", "version");
    for (const ModuleInfo &m : kModules) {
      // Each slot takes 8 bytes, a 4-byte tag and then a signed little-endian version: slot 2 is
      // at byte 16 and its version at byte 20. The block read must reach the end of the highest
      // slot in kModules.
      const size_t at = 8 * static_cast<size_t>(m.slot);
      std::printf("  %-4d  %-13s  %-6s  %d\n", m.slot, m.name,
                  ("\"" + Printable(block.substr(at, 4)) + "\"").c_str(),
                  static_cast<int32_t>(Le32(block, at + 4)));
    }
  }
  std::string oem, serial;
  if (d.sectors > kOEMInfoSectorsBeforeEnd &&
      ReadAt(d.image, SectorBeforeEnd(d.sectors, kOEMInfoSectorsBeforeEnd), kOEMInfoRecordBytes,
             &oem)) {
    // The project name starts after the record's first four bytes.
    std::printf("  OEM project: \"%s\"\n", Printable(oem.substr(4)).c_str());
  }
  if (d.sectors > kSerialSectorsBeforeEnd &&
      ReadAt(d.image, SectorBeforeEnd(d.sectors, kSerialSectorsBeforeEnd), kSerialBytes, &serial)) {
    std::printf("  serial: \"%s\"\n", Printable(serial).c_str());
  }

  std::string mbr;
  const bool haveMbr = ReadAt(d.image, 0, 512, &mbr);
  const bool signed55 = haveMbr && static_cast<unsigned char>(mbr[510]) == 0x55 &&
                        static_cast<unsigned char>(mbr[511]) == 0xAA;
  std::printf("\nPartition table on the image: %s\n",
              signed55 ? "signature 55 AA" : "no signature (no table)");
  if (haveMbr) {
    std::printf("  %-2s  %10s  %10s  %-4s  %s\n", "#", "start", "sectors", "type", "active");
    for (int i = 0; i < 4; ++i) {
      // The four entries of 16 bytes start at byte 446. The second is at 462, with its type at
      // 466, first sector at 470 and sector count at 474. They are printed whether or not the
      // signature is there.
      const size_t e = 446 + 16 * static_cast<size_t>(i);
      std::printf("  %-2d  %10u  %10u  0x%02X  %s\n", i + 1, Le32(mbr, e + 8), Le32(mbr, e + 12),
                  static_cast<unsigned char>(mbr[e + 4]),
                  static_cast<unsigned char>(mbr[e]) == 0x80 ? "yes" : "no");
    }
  }
  // This list is kept apart from the image's table, so the two can differ, for example when the
  // image's table has changed since it was last read.
  const std::string known = Slurp(d.root + "/devsim/partitions");
  std::printf("  the kernel's table (last read):%s\n", known.empty() ? " no partitions" : "");
  for (const std::string &line : Lines(known)) {
    unsigned n = 0, start = 0, count = 0;
    if (std::sscanf(line.c_str(), "%u %u %u", &n, &start, &count) == 3) {
      std::printf("  %-2u  %10u  %10u\n", n, start, count);
    }
  }

  std::printf("\nReboot flag: \"%s\"\n", Printable(Trim(Slurp(d.root + kRebootFlagFile))).c_str());
  std::vector<std::string> led, flag;
  for (const std::string &line : Lines(Slurp(d.root + "/log/echo"))) {
    // The value is what follows the last space, so a space in the path would do no harm, but one
    // in the value would.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string file = line.substr(0, space), value = line.substr(space + 1);
    // Both comparisons use the full path without the device root. Lines about other files are
    // passed over.
    if (file == kLedFile) led.push_back(value + " " + LedMode(value));
    if (file == kRebootFlagFile) flag.push_back(value);
  }
  std::string flagHistory;
  for (const std::string &v : flag) flagHistory += (flagHistory.empty() ? "" : ", ") + v;
  std::printf("  written: %s\n", flagHistory.empty() ? "never" : flagHistory.c_str());
  std::printf("\nLED:%s\n", led.empty() ? " never set" : "");
  for (size_t i = 0; i < led.size(); ++i) std::printf("  %zu. %s\n", i + 1, led[i].c_str());

  const std::vector<std::string> commands = Lines(Slurp(d.root + "/log/commands"));
  std::printf("\nCommands: %zu\n", commands.size());
  if (!commands.empty()) std::printf("  %-6s  %s\n", "status", "command");
  for (const std::string &line : commands) {
    // A line is the status, a tab and the command. Without a tab, find returns npos, the whole
    // line lands in the status column and the command stays empty.
    const size_t tab = line.find('\t');
    std::printf("  %-6s  %s\n", line.substr(0, tab).c_str(),
                tab == std::string::npos ? "" : line.substr(tab + 1).c_str());
  }

  int full = 0, area = 0, du = 0, lut = 0;
  for (const std::string &line : Lines(Slurp(d.root + "/log/eink"))) {
    // Only the leading request number matters here. Each comparison adds 0 or 1, and a request
    // other than these four is left out of the total as well.
    const int request = std::atoi(line.c_str());
    full += request == 259;
    area += request == 260;
    du += request == 261;
    lut += request == 146;
  }
  std::printf("\nRefreshes: %d (full 259: %d, area 260: %d, DU 261: %d, LUT 146: %d)\n",
              full + area + du + lut, full, area, du, lut);
  const std::vector<std::string> runs = Lines(Slurp(d.root + "/devsim/runs"));
  std::printf("Runs: %zu\n", runs.size());
  return 0;
}

// ---- screen ----

struct Rect {
  int x, y, w, h;
};

// Area refreshes of the last run (the whole lines of log/eink when no run
// was recorded).
std::vector<Rect> LastRunRects(const std::string &root) {
  size_t from = 0;
  const std::vector<std::string> runs = Lines(Slurp(root + "/devsim/runs"));
  if (!runs.empty()) {
    const size_t at = runs.back().find(" eink=");
    // The 6 skips " eink=". The leading space makes the match a whole field name. From "3
    // commands=12 eink=40" the result is 40, and the lines before index 40 belong to earlier runs.
    if (at != std::string::npos) from = std::strtoul(runs.back().c_str() + at + 6, nullptr, 10);
  }
  std::vector<Rect> rects;
  const std::vector<std::string> lines = Lines(Slurp(root + "/log/eink"));
  for (size_t i = from; i < lines.size(); ++i) {
    int request = 0;
    Rect r;
    // Full refreshes (259) are left out, as are lines without all five numbers and rectangles
    // without area.
    if (std::sscanf(lines[i].c_str(), "%d %d %d %d %d", &request, &r.x, &r.y, &r.w, &r.h) == 5 &&
        (request == 260 || request == 261 || request == 146) && r.w > 0 && r.h > 0) {
      rects.push_back(r);
    }
  }
  return rects;
}

// Turns the stored 16-bit pixels into an enlarged RGB picture in memory, draws the outlines over
// it and then writes it as PNG. The output is opened last, so a bad option or an unreadable device
// leaves an existing OUT.png as it was.
int Screen(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string root = argv[0], outPath = argv[1];
  long long scale = 1;
  bool outline = false;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--outline") {
      outline = true;
    } else if (opt == "--scale" && i + 1 < argc) {
      if (!ParseInt(argv[++i], 1, 64, &scale)) return Error(std::string("bad scale: ") + argv[i]);
    } else {
      return Error("unknown option " + opt);
    }
  }
  int w = 0, h = 0, bpp = 0;
  // Two numbers are enough, since the depth is not used below: the picture is read as two bytes
  // per pixel.
  if (std::sscanf(Slurp(root + "/devsim/panel").c_str(), "%d %d %d", &w, &h, &bpp) < 2 || w <= 0 ||
      h <= 0) {
    return Error(root + " is not a device folder");
  }
  std::string raw;
  if (!ReadFile(root + "/devsim/panel.raw", &raw)) return Error("no panel image in " + root);
  // Fixes the buffer at exactly w * h pixels, so the indexing below stays inside it. Pixels
  // missing from a short file become 0xFFFF, which is white.
  raw.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 2, '\xFF');

  const size_t sw = static_cast<size_t>(w) * static_cast<size_t>(scale);
  const size_t sh = static_cast<size_t>(h) * static_cast<size_t>(scale);
  std::vector<unsigned char> rgb(sw * sh * 3);
  for (size_t y = 0; y < sh; ++y) {
    for (size_t x = 0; x < sw; ++x) {
      // Each panel pixel becomes a square of scale x scale: at scale 2, output columns 4 and 5
      // both read panel column 2.
      const size_t p = (y / scale) * static_cast<size_t>(w) + x / scale;
      const unsigned v = static_cast<unsigned char>(raw[2 * p]) |
                         static_cast<unsigned>(static_cast<unsigned char>(raw[2 * p + 1])) << 8;
      unsigned char *o = &rgb[(y * sw + x) * 3];
      // A pixel holds 5 bits of red, 6 of green and 5 of blue from the top down. Multiplying
      // before dividing spreads them over 0 to 255: red 31 gives 255 and red 16 gives 131.
      o[0] = static_cast<unsigned char>(((v >> 11) & 31) * 255 / 31);
      o[1] = static_cast<unsigned char>(((v >> 5) & 63) * 255 / 63);
      o[2] = static_cast<unsigned char>((v & 31) * 255 / 31);
    }
  }
  if (outline) {
    // Points outside the picture are dropped, so a rectangle reaching past the panel is clipped.
    // Negative values are tested before the casts to size_t, which would turn them into huge
    // indexes.
    auto red = [&](long long x, long long y) {
      if (x < 0 || y < 0 || x >= static_cast<long long>(sw) || y >= static_cast<long long>(sh)) {
        return;
      }
      unsigned char *o = &rgb[(static_cast<size_t>(y) * sw + static_cast<size_t>(x)) * 3];
      o[0] = 255;
      o[1] = 0;
      o[2] = 0;
    };
    for (const Rect &r : LastRunRects(root)) {
      // Coordinates are widened before the arithmetic, so x + w cannot overflow an int. The far
      // edges are inclusive: x 10 and w 20 at scale 2 cover columns 20 to 59.
      const long long x0 = static_cast<long long>(r.x) * scale;
      const long long y0 = static_cast<long long>(r.y) * scale;
      const long long x1 = (static_cast<long long>(r.x) + r.w) * scale - 1;
      const long long y1 = (static_cast<long long>(r.y) + r.h) * scale - 1;
      // The lines are one output pixel thick at any scale and lie inside the rectangle.
      for (long long x = x0; x <= x1; ++x) {
        red(x, y0);
        red(x, y1);
      }
      for (long long y = y0; y <= y1; ++y) {
        red(x0, y);
        red(x1, y);
      }
    }
  }

  FILE *f = std::fopen(outPath.c_str(), "wb");
  if (f == nullptr) return Error("cannot create " + outPath + ": " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back to this setjmp, so this branch also cleans up after
  // every png call below. `png` must be tested before png_jmpbuf uses it. Do not create objects
  // with destructors between here and the end of writing, as the jump would skip them.
  if (png == nullptr || pngInfo == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &pngInfo);
    std::fclose(f);
    return Error("cannot write " + outPath);
  }
  png_init_io(png, f);
  // Eight bits per channel without alpha matches the three bytes per pixel in `rgb`, so the rows
  // can be passed on unconverted.
  png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(sw), static_cast<png_uint_32>(sh), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pngInfo);
  for (size_t y = 0; y < sh; ++y) png_write_row(png, &rgb[y * sw * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pngInfo);
  // The last buffered bytes may fail to reach the disk only here.
  if (std::fclose(f) != 0) return Error("cannot write " + outPath);
  return 0;
}

}  // namespace

// The subcommands get their arguments without the program's and the subcommand's names, so argv[0]
// is DIR in each. Run also needs the program's name, as DefaultUpdater's fallback.
int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "create") return Create(argc - 2, argv + 2);
  if (command == "run") return Run(argc - 2, argv + 2, argv[0]);
  if (command == "show") return Show(argc - 2, argv + 2);
  if (command == "screen") return Screen(argc - 2, argv + 2);
  return Usage();
}
