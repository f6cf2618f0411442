// The simulated platform. Every call of platform/os.h is answered from the
// device directory named by DEVSIM_ROOT; without one every call fails, so the
// product can never reach the host's own files through it.
#include "sim/sim.h"

#include <linux/fb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"

namespace {

// Answers the os calls from an ordinary directory, with a partitioned disk, a framebuffer and a
// shell imitated on top. Restart loads the root, the fault plan, the panel's geometry and the
// partition table into one State; Start, Find and Resolve trigger it on first use. Opening records
// a Descriptor, and later calls look it up by number. Disk and partition traffic then passes
// through DeviceRead and DeviceWrite, which apply ranges, counts and faults, while plain files and
// the framebuffer go to the host. State has no lock, so calls must come from one thread at a time.
enum class Kind { kPlain, kDisk, kWindow, kFb };

// hostFd is also the number the caller holds and the key in State::fds. Plain files and the
// framebuffer use the host's own file position instead of pos.
struct Descriptor {
  Kind kind = Kind::kPlain;
  int hostFd = -1;
  // Block devices only: the byte range of the image this descriptor sees and
  // its own position inside it.
  uint64_t base = 0;
  // Taken once at open: from the partition table for a window, from the image's length for the
  // disk. A later change of the image's length does not alter it.
  uint64_t size = 0;
  // Kept here because a window's position counts from base. The image is accessed with pread and
  // pwrite only, so the host's file position plays no part.
  uint64_t pos = 0;
  // Set by a planned write and cleared by the next read that returns bytes through this same
  // descriptor. Reads through other descriptors are not altered.
  bool corruptNextRead = false;
};

struct Window {
  uint64_t start = 0;  // sectors
  uint64_t count = 0;  // sectors; 0: no partition
};

// Everything that belongs to one power-on. Restart assigns a fresh State, so the defaults here are
// what holds when the device directory says nothing else.
struct State {
  // Separate from root, since a power-on without a usable root counts too: later calls are refused
  // without trying DEVSIM_ROOT again until Restart is called.
  bool started = false;
  std::string root;  // resolved; empty: every call is refused
  // Write numbers as DeviceWrite counts them, from 1, so an entry of 0 matches no write.
  std::vector<int> powerCutAt;
  std::vector<int> corruptAfter;
  std::vector<std::string> failOpen;
  int width = 600;
  int height = 800;
  int bpp = 16;
  // Partition N is windows[N - 1].
  Window windows[4];
  std::map<int, Descriptor> fds;
  int writes = 0;
};

// A function-local static is built at first use, so a call made while other globals are still
// being initialized finds it ready.
State &S() {
  static State state;
  return state;
}

void Start() {
  if (!S().started) sim::Restart();
}

bool Contains(const std::vector<int> &list, int value) {
  for (int v : list) {
    if (v == value) return true;
  }
  return false;
}

std::string ReadSmallFile(const std::string &path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An error part-way also ends the loop, so the result may be just the beginning of the file.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WriteWhole(int fd, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    // Any result of 0 or less is a failure; after a short write the loop goes on with the
    // remaining bytes.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes a file of the device directory's own (logs, markers): relative to the
// root, its folder made when missing.
void WriteRootFile(const std::string &rel, const std::string &content, bool append) {
  const std::string &root = S().root;
  // Uses the root as it stands and does not call Start, as Restart itself gets here through
  // ReadPartitionTable.
  if (root.empty()) return;
  const size_t slash = rel.find('/');
  if (slash != std::string::npos) ::mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open((root + "/" + rel).c_str(), flags, 0644);
  if (fd < 0) return;
  WriteWhole(fd, content.data(), content.size());
  ::close(fd);
}

void Log(const std::string &name, const std::string &line) {
  // Each line has its own open and close and passes no stdio buffer, so it is in the host's file
  // even when CutPower ends the process right after.
  WriteRootFile("log/" + name, line + "\n", true);
}

void Event(const std::string &line) { Log("events", line); }

// Splits at slashes and drops empty parts and ".", so "/dev/./fb0" and "/dev//fb0" give the same
// list. ".." stays in it for HasDotDot.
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

bool HasDotDot(const char *path) {
  for (const std::string &c : Components(path)) {
    if (c == "..") return true;
  }
  return false;
}

bool UnderRoot(const std::string &resolved) {
  const std::string &root = S().root;
  // The root itself is accepted, or the root followed by a slash; a bare prefix test would also
  // accept a neighbour whose name merely starts like the root.
  return resolved == root || resolved.compare(0, root.size() + 1, root + "/") == 0;
}

// The deepest existing part of `host` must resolve inside the root, so that no
// link in the device directory leads out of it.
bool StaysInside(const std::string &host) {
  std::string p = host;
  for (;;) {
    char resolved[PATH_MAX];
    // Fails for a file that is yet to be made. The loop then cuts off the last component and tries
    // the parent, so for a missing "new" in the folder "/r/a" it is "/r/a" that has to resolve
    // inside the root.
    if (::realpath(p.c_str(), resolved) != nullptr) return UnderRoot(resolved);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) return false;  // a dangling link
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash <= S().root.size()) return false;
    p.resize(slash);
  }
}

// Maps an absolute device path into the root. `device` receives the path in
// its plain form ("/dev//mmcblk0" -> "/dev/mmcblk0"). False with errno set.
bool Resolve(const char *path, std::string *device, std::string *host) {
  // Must come before the test of the root, which is empty until the first power-on.
  Start();
  if (S().root.empty()) {
    errno = ENOENT;
    return false;
  }
  if (path == nullptr) {
    errno = EFAULT;
    return false;
  }
  // An empty path fails here as well, since its first character is the NUL.
  if (path[0] != '/' || HasDotDot(path)) {
    errno = EACCES;
    return false;
  }
  device->clear();
  for (const std::string &c : Components(path)) *device += "/" + c;
  if (device->empty()) *device = "/";
  *host = S().root + (*device == "/" ? "" : *device);
  if (!StaysInside(*host)) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool FailsOpen(const std::string &device) {
  for (const std::string &p : S().failOpen) {
    // The comparison is exact and `device` is in plain form, so the plan has to name "/dev/fb0"
    // and not "/dev//fb0".
    if (p == device) return true;
  }
  return false;
}

// Maps a device path to its host path, or fails the way the path's open
// would: refused outside the root, EIO where the fault plan says so.
bool ResolveOpenable(const char *path, std::string *device, std::string *host) {
  if (!Resolve(path, device, host)) return false;
  // Open, fopen and access all come through here, so a fail-open entry affects the three alike.
  if (FailsOpen(*device)) {
    errno = EIO;
    return false;
  }
  return true;
}

// The kind of device a path names; `partition` gets N of /dev/mmcblk0pN.
Kind Classify(const std::string &device, int *partition) {
  if (device == "/dev/mmcblk0") return Kind::kDisk;
  if (device == "/dev/fb0") return Kind::kFb;
  const std::string prefix = "/dev/mmcblk0p";
  // One to three characters may follow the prefix, so n stays at 999 or below and cannot overflow.
  // "/dev/mmcblk0p12" is a window numbered 12, which FindWindow then rejects; "/dev/mmcblk0px"
  // counts as a plain file.
  if (device.compare(0, prefix.size(), prefix) == 0 && device.size() > prefix.size() &&
      device.size() <= prefix.size() + 3) {
    int n = 0;
    for (size_t i = prefix.size(); i < device.size(); ++i) {
      if (device[i] < '0' || device[i] > '9') return Kind::kPlain;
      n = n * 10 + (device[i] - '0');
    }
    *partition = n;
    return Kind::kWindow;
  }
  return Kind::kPlain;
}

// The pointer leads into State and its contents change when the table is read again, so callers
// copy what they need at once.
const Window *FindWindow(int n) {
  if (n < 1 || n > 4 || S().windows[n - 1].count == 0) return nullptr;
  return &S().windows[n - 1];
}

std::string ImagePath() { return S().root + "/dev/mmcblk0"; }

uint32_t Le32(const unsigned char *p) {
  // Each byte is widened before its shift, as shifting a promoted int by 24 could reach the sign
  // bit. The bytes 00 08 00 00 give 2048.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the kernel does when it scans the disk: the classic table, with
// partitions that begin beyond the disk dropped and those that end beyond it
// cut at its end.
void ReadPartitionTable() {
  State &s = S();
  // Emptied first, so that a missing image or one without a valid signature leaves no partitions
  // instead of the earlier ones.
  for (Window &w : s.windows) w = Window();
  const int fd = ::open(ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char mbr[512];
    struct stat st;
    if (::fstat(fd, &st) == 0 && ::pread(fd, mbr, sizeof mbr, 0) == 512 && mbr[510] == 0x55 &&
        mbr[511] == 0xAA) {
      const uint64_t diskSectors = static_cast<uint64_t>(st.st_size) / 512;
      for (int i = 0; i < 4; ++i) {
        // The four entries of 16 bytes begin at offset 446; the start sector lies 8 bytes into an
        // entry and the sector count 12.
        const unsigned char *e = mbr + 446 + 16 * i;
        const uint64_t start = Le32(e + 8);
        uint64_t count = Le32(e + 12);
        if (count == 0 || start >= diskSectors) continue;
        // The sum is made in 64 bits, so two large 32-bit values cannot wrap. On a disk of 1000
        // sectors, an entry starting at 900 with 200 sectors is cut to 100.
        if (start + count > diskSectors) count = diskSectors - start;
        s.windows[i].start = start;
        s.windows[i].count = count;
      }
    }
    ::close(fd);
  }
  std::string table;
  for (int i = 0; i < 4; ++i) {
    // Skipped entries do not shift the numbers. With only the second entry in use, at sector 2048
    // with 4096 sectors, the file holds "2 2048 4096".
    if (s.windows[i].count == 0) continue;
    table += std::to_string(i + 1) + " " + std::to_string(s.windows[i].start) + " " +
             std::to_string(s.windows[i].count) + "\n";
  }
  // Written even when the table is empty, which truncates the list left by an earlier scan.
  WriteRootFile("devsim/partitions", table, false);
}

void ReadFaultPlan() {
  State &s = S();
  const std::string plan = ReadSmallFile(s.root + "/faults");
  size_t at = 0;
  while (at < plan.size()) {
    size_t end = plan.find('\n', at);
    // The last line may lack its newline. `at` then ends up past the end of the text, which stops
    // the loop.
    if (end == std::string::npos) end = plan.size();
    std::string line = plan.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Only the first space separates, so the argument keeps any later ones. A line without an
    // argument is skipped, like a comment or an unknown word.
    const size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    const std::string word = line.substr(0, space);
    const std::string arg = line.substr(space + 1);
    if (word == "power-cut-at-write") {
      // The word may appear on several lines, each adding a number. Text that is no number becomes
      // 0 and so has no effect.
      s.powerCutAt.push_back(std::atoi(arg.c_str()));
    } else if (word == "corrupt-readback-of-write") {
      s.corruptAfter.push_back(std::atoi(arg.c_str()));
    } else if (word == "fail-open") {
      s.failOpen.push_back(arg);
    }
  }
}

void ReadPanelConfig() {
  State &s = S();
  const std::string text = ReadSmallFile(s.root + "/devsim/panel");
  int w = 0, h = 0, bpp = 0;
  // All three values are taken or none: "800 600" alone, or a zero among them, keeps the defaults.
  if (std::sscanf(text.c_str(), "%d %d %d", &w, &h, &bpp) == 3 && w > 0 && h > 0 && bpp > 0) {
    s.width = w;
    s.height = h;
    s.bpp = bpp;
  }
}

uint64_t FramebufferBytes() {
  // Widened before multiplying, so that large geometries do not overflow int. 600 x 800 x 16 gives
  // 960000 bytes.
  return static_cast<uint64_t>(S().width) * static_cast<uint64_t>(S().height) *
         static_cast<uint64_t>(S().bpp) / 8;
}

uint16_t ToRgb565(const unsigned char *p, int bpp) {
  switch (bpp) {
    case 8:
      // One grey byte feeds all three channels, cut to 5, 6 and 5 bits: 0x80 becomes 16, 32 and
      // 16, which pack to 0x8410.
      return static_cast<uint16_t>((p[0] >> 3) << 11 | (p[0] >> 2) << 5 | (p[0] >> 3));
    case 24:
    case 32:  // little-endian xRGB
      return static_cast<uint16_t>((p[2] >> 3) << 11 | (p[1] >> 2) << 5 | (p[0] >> 3));
    default:
      // Two bytes, low one first, pass through unchanged. Refresh relies on this case for the
      // depths it reads as two bytes a pixel.
      return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
}

// A refresh: the panel takes the rectangle from the framebuffer memory.
void Refresh(int64_t x, int64_t y, int64_t w, int64_t h) {
  State &s = S();
  if (w <= 0 || h <= 0) return;
  const int64_t x0 = x < 0 ? 0 : x;
  const int64_t y0 = y < 0 ? 0 : y;
  // The rectangle is clipped to the panel: at width 600, x 590 with w 20 keeps 10 columns, and x
  // -10 with w 20 keeps columns 0 to 9. The parameters are 64 bits wide so that adding two 32-bit
  // request values cannot overflow.
  const int64_t x1 = x + w > s.width ? s.width : x + w;
  const int64_t y1 = y + h > s.height ? s.height : y + h;
  if (x0 >= x1 || y0 >= y1) return;
  // Must agree with the cases of ToRgb565, which reads this many bytes at most from each pixel.
  const int bytesPerPixel = s.bpp == 8 || s.bpp == 24 || s.bpp == 32 ? s.bpp / 8 : 2;
  const int fb = ::open((s.root + "/dev/fb0").c_str(), O_RDONLY | O_CLOEXEC);
  const int panel =
      ::open((s.root + "/devsim/panel.raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fb >= 0 && panel >= 0) {
    const uint64_t panelBytes = static_cast<uint64_t>(s.width) * s.height * 2;
    struct stat st;
    // Only the missing tail is filled, so pixels already in the file stay.
    if (::fstat(panel, &st) == 0 && static_cast<uint64_t>(st.st_size) < panelBytes) {
      // A panel image made now starts white, as the panel does.
      const std::vector<char> white(panelBytes - st.st_size, static_cast<char>(0xFF));
      ::pwrite(panel, white.data(), white.size(), st.st_size);
    }
    const size_t n = static_cast<size_t>(x1 - x0);
    std::vector<unsigned char> in(n * bytesPerPixel);
    std::vector<unsigned char> out(n * 2);
    // The input row is zeroed before each read, so where the framebuffer file ends early the
    // pixels come out as 0 and not as the row before.
    for (int64_t row = y0; row < y1; ++row) {
      // Rows follow each other without padding in both files, so one pixel index serves both. At
      // width 600, row 2 and column 10 give pixel 1210, which is byte 2420 of the panel image.
      const uint64_t pixel = static_cast<uint64_t>(row) * s.width + x0;
      std::fill(in.begin(), in.end(), 0);
      ::pread(fb, in.data(), in.size(), static_cast<off_t>(pixel * bytesPerPixel));
      for (size_t i = 0; i < n; ++i) {
        const uint16_t v = ToRgb565(&in[i * bytesPerPixel], s.bpp);
        // Stored byte by byte, so the image is little-endian on any host.
        out[2 * i] = static_cast<unsigned char>(v & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
      }
      ::pwrite(panel, out.data(), out.size(), static_cast<off_t>(pixel * 2));
    }
  }
  if (fb >= 0) ::close(fb);
  if (panel >= 0) ::close(panel);
}

// The pointer stays good while the descriptor is open, as adding or erasing other entries of a
// std::map does not move it. Closing the descriptor or calling Restart ends it.
Descriptor *Find(int fd) {
  Start();
  auto it = S().fds.find(fd);
  if (it == S().fds.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

bool AnyWindowOpen() {
  for (const auto &entry : S().fds) {
    if (entry.second.kind == Kind::kWindow) return true;
  }
  return false;
}

[[noreturn]] void CutPower(int write) {
  // What was printed has left the device already; only the write is lost.
  std::fflush(stdout);
  // The marker and the event have to be written before _exit, which runs no exit handlers and
  // flushes no stdio streams.
  WriteRootFile("devsim/power-cut", std::to_string(write) + "\n", false);
  Event("power-cut " + std::to_string(write));
  ::_exit(sim::kPowerCutStatus);
}

int OpenDevice(const char *path, int flags, int mode) {
  std::string device, host;
  if (!ResolveOpenable(path, &device, &host)) return -1;
  int partition = 0;
  Descriptor d;
  d.kind = Classify(device, &partition);
  if (d.kind == Kind::kWindow) {
    const Window *w = FindWindow(partition);
    if (w == nullptr) {
      errno = ENOENT;
      return -1;
    }
    // Copied in bytes, so that the descriptor does not depend on the table afterwards. A start at
    // sector 2048 gives byte 1048576.
    d.base = w->start * 512;
    d.size = w->count * 512;
    // A window needs no file of its own in the device directory: it opens the whole image and
    // stays in its range through base and size.
    host = ImagePath();
  }
  if (d.kind == Kind::kDisk || d.kind == Kind::kWindow) {
    // Device nodes are never made or emptied by opening them.
    flags &= ~(O_CREAT | O_TRUNC | O_APPEND | O_EXCL);
  }
  // O_CLOEXEC keeps the descriptor from being inherited by commands started through system.
  d.hostFd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  if (d.hostFd < 0) return -1;
  struct stat st;
  if (d.kind == Kind::kDisk) {
    if (::fstat(d.hostFd, &st) != 0) {
      ::close(d.hostFd);
      return -1;
    }
    d.size = static_cast<uint64_t>(st.st_size);
  }
  // Growing needs a writable descriptor. Without the full length, touching a mapping past the
  // file's last page would raise SIGBUS. A file that is already larger is not cut.
  if (d.kind == Kind::kFb && (flags & O_ACCMODE) != O_RDONLY && ::fstat(d.hostFd, &st) == 0 &&
      static_cast<uint64_t>(st.st_size) < FramebufferBytes()) {
    // The framebuffer memory is as large as the panel says.
    if (::ftruncate(d.hostFd, static_cast<off_t>(FramebufferBytes())) != 0) {
      ::close(d.hostFd);
      return -1;
    }
  }
  const int fd = d.hostFd;
  // The host does not hand out a number twice while it is open, so using it as the key cannot
  // collide with another live entry.
  S().fds[fd] = d;
  return fd;
}

// Every read of the disk or a partition window, at a byte offset of the
// descriptor's range.
long DeviceRead(Descriptor *d, void *buf, size_t count, uint64_t at) {
  // Reads are cut at the end of the range, not of the image: 512 bytes asked at 900 of a 1000-byte
  // window give 100. At or past the end nothing is left, and the result is 0, as at the end of a
  // file.
  const uint64_t left = at < d->size ? d->size - at : 0;
  const size_t n = count < left ? count : static_cast<size_t>(left);
  const ssize_t r = ::pread(d->hostFd, buf, n, static_cast<off_t>(d->base + at));
  if (r < 0) return -1;
  // Inverts the first byte once, 0x55 to 0xAA for example. A read that returns nothing leaves the
  // fault waiting for the next one.
  if (r > 0 && d->corruptNextRead) {
    d->corruptNextRead = false;
    unsigned char *first = static_cast<unsigned char *>(buf);
    *first = static_cast<unsigned char>(~*first);
  }
  return r;
}

// Every write of the disk or a partition window: the one place that counts
// device writes and where the fault plan cuts the power.
long DeviceWrite(Descriptor *d, const void *buf, size_t count, uint64_t at) {
  // Counted before any check, so a write refused with ENOSPC takes a number too. The power cut
  // comes before the data is written: a cut at write 3 leaves writes 1 and 2 in the image and
  // nothing of the third.
  const int number = ++S().writes;
  if (Contains(S().powerCutAt, number)) CutPower(number);
  if (Contains(S().corruptAfter, number)) d->corruptNextRead = true;
  if (at >= d->size) {
    errno = ENOSPC;
    return -1;
  }
  const uint64_t left = d->size - at;
  // A write that crosses the end is shortened, and the caller learns so from the result; only one
  // that starts at or past the end fails.
  const size_t n = count < left ? count : static_cast<size_t>(left);
  const ssize_t w = ::pwrite(d->hostFd, buf, n, static_cast<off_t>(d->base + at));
  return w < 0 ? -1 : w;
}

ssize_t CookieRead(void *cookie, char *buf, size_t size) {
  // The cookie is the descriptor's number itself, so there is nothing to free. The call goes
  // through os::read so that the window's range, its position and the read fault apply to streams
  // as well.
  return os::read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
}

ssize_t CookieWrite(void *cookie, const char *buf, size_t size) {
  const long n = os::write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
  // A cookie's write function reports an error as 0 and must not return a negative number.
  return n < 0 ? 0 : n;
}

int CookieSeek(void *cookie, off64_t *offset, int whence) {
  const int64_t at =
      os::lseek(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *offset, whence);
  // Unlike lseek, a cookie's seek returns 0 for success and hands the new position back through
  // `offset`.
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CookieClose(void *cookie) {
  return os::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

// Only the first letter and a "+" anywhere count, so "rb+" gives O_RDWR. An unknown or empty mode
// gives -1, which fopen turns into EINVAL.
int FlagsOfMode(const char *mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

// Replaces each word that begins with "/" by its place in the root. False
// when a word would leave the root.
bool MapCommand(const std::string &command, std::string *out) {
  out->clear();
  for (size_t i = 0; i < command.size();) {
    // With the root "/r", "cp /a/x /tmp" becomes "cp /r/a/x /r/tmp". Blanks and words that do not
    // begin with a slash are copied as they are.
    const bool wordStart = i == 0 || command[i - 1] == ' ' || command[i - 1] == '\t';
    if (wordStart && command[i] == '/') {
      size_t end = i;
      while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
      const std::string word = command.substr(i, end - i);
      if (HasDotDot(word.c_str())) return false;
      *out += S().root + word;
      i = end;
    } else {
      *out += command[i++];
    }
  }
  return true;
}

// "echo V > FILE": V and FILE single words, single spaces.
bool ParseEcho(const std::string &command, std::string *value, std::string *file) {
  if (command.compare(0, 5, "echo ") != 0) return false;
  // In "echo 1 > /sys/x" this finds position 6, so the value is the one character from 5 and the
  // file starts at 9. A value of two words fails the next comparisons and the command goes to the
  // shell instead.
  const size_t space = command.find(' ', 5);
  if (space == std::string::npos || space == 5) return false;
  if (command.compare(space, 3, " > ") != 0) return false;
  *value = command.substr(5, space - 5);
  *file = command.substr(space + 3);
  return !file->empty() && file->find_first_of(" \t") == std::string::npos &&
         value->find_first_of("\t") == std::string::npos;
}

// Exit status 1, as a shell reports a failed redirection.
constexpr int kRedirectionFailed = 1 << 8;

int Echo(const std::string &value, const std::string &file) {
  std::string device, host;
  // Uses Resolve and not ResolveOpenable, so a fail-open entry does not stop a redirection.
  if (!Resolve(file.c_str(), &device, &host)) return kRedirectionFailed;
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kRedirectionFailed;
  const std::string line = value + "\n";
  const bool ok = WriteWhole(fd, line.data(), line.size());
  ::close(fd);
  if (!ok) return kRedirectionFailed;
  // Logged only once the whole line is in the file, and with the device path as the command gave
  // it.
  Log("echo", file + " " + value);
  return 0;
}

void SetOrUnset(const char *name, const std::string &value, bool had) {
  // `had` tells a variable that was unset from one that was set to nothing; the value alone could
  // not.
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

int RunShell(const std::string &command) {
  std::string mapped;
  if (!MapCommand(command, &mapped)) return -1;
  const char *oldPath = std::getenv("PATH");
  const char *oldRoot = std::getenv("DEVSIM_ROOT");
  const bool hadPath = oldPath != nullptr, hadRoot = oldRoot != nullptr;
  // The values are copied before setenv runs, as the pointers from getenv may no longer be valid
  // after it.
  const std::string savedPath = hadPath ? oldPath : "", savedRoot = hadRoot ? oldRoot : "";
  const std::string root = S().root;
  // The device's own tools come first, so a name found in its bin or sbin wins over the host's.
  // The command also gets the resolved root as DEVSIM_ROOT, so that a simulated program it starts
  // uses the same directory.
  std::string path = root + "/bin:" + root + "/sbin";
  if (hadPath) path += ":" + savedPath;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DEVSIM_ROOT", root.c_str(), 1);
  // The command's output follows what the program printed before it.
  std::fflush(stdout);
  const int status = ::system(mapped.c_str());
  // The environment belongs to the whole process, so both variables are put back before returning.
  SetOrUnset("PATH", savedPath, hadPath);
  SetOrUnset("DEVSIM_ROOT", savedRoot, hadRoot);
  return status;
}

int ExitStatusOf(int status) {
  // Tested first, since -1 is no wait status for the macros below to take apart. A status of 256
  // gives 1, and a death by signal 9 gives 137.
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

int RereadPartitions(Descriptor *d, int value) {
  // Logged before the checks, so that refused requests appear too, with their error. `value`
  // serves only this line.
  Event("blkrrpart " + std::to_string(value) +
        (d->kind != Kind::kDisk ? " EINVAL"
         : AnyWindowOpen()      ? " EBUSY"
                                : ""));
  if (d->kind != Kind::kDisk) {
    errno = EINVAL;
    return -1;
  }
  // An open window keeps the base and size of the old table, so the scan waits until all of them
  // are closed. A new table written to the disk takes effect only here or at Restart.
  if (AnyWindowOpen()) {
    errno = EBUSY;
    return -1;
  }
  ReadPartitionTable();
  return 0;
}

}  // namespace

namespace sim {

void Restart() {
  State &s = S();
  // Closed while the map still lists them; the assignment below forgets the numbers, and the host
  // descriptors would stay open.
  for (const auto &entry : s.fds) ::close(entry.second.hostFd);
  // This also sets the write count back to 0, so the numbers in the fault plan start again with
  // each power-on.
  s = State();
  s.started = true;
  const char *env = std::getenv("DEVSIM_ROOT");
  struct stat st;
  char resolved[PATH_MAX];
  if (env == nullptr || env[0] == '\0' || ::stat(env, &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::realpath(env, resolved) == nullptr || std::strcmp(resolved, "/") == 0) {
    return;
  }
  // The three readers below build their paths from the root, so it has to be set first.
  s.root = resolved;
  ReadFaultPlan();
  ReadPanelConfig();
  ReadPartitionTable();
}

std::string Root() {
  Start();
  return S().root;
}

int DeviceWrites() {
  Start();
  return S().writes;
}

}  // namespace sim

namespace os {

int open(const char *path, int flags, int mode) { return OpenDevice(path, flags, mode); }

int close(int fd) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  // Copied because erasing the entry destroys what d points to. The number is forgotten even when
  // the host's close then reports an error.
  const int host = d->hostFd;
  S().fds.erase(fd);
  return ::close(host);
}

long read(int fd, void *buf, size_t count) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain || d->kind == Kind::kFb) return ::read(d->hostFd, buf, count);
  const long r = DeviceRead(d, buf, count, d->pos);
  // Moves by the bytes actually read; at the end of the range or on an error the position stays.
  if (r > 0) d->pos += static_cast<uint64_t>(r);
  return r;
}

long write(int fd, const void *buf, size_t count) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain || d->kind == Kind::kFb) return ::write(d->hostFd, buf, count);
  const long w = DeviceWrite(d, buf, count, d->pos);
  if (w > 0) d->pos += static_cast<uint64_t>(w);
  return w;
}

long pread(int fd, void *buf, size_t count, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  // Checked before the cast to unsigned, which would turn -1 into a huge offset. pos is neither
  // used nor moved here.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (d->kind == Kind::kPlain || d->kind == Kind::kFb) {
    return ::pread(d->hostFd, buf, count, static_cast<off_t>(offset));
  }
  return DeviceRead(d, buf, count, static_cast<uint64_t>(offset));
}

long pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Writes to plain files and the framebuffer bypass DeviceWrite, so they take no number in the
  // fault plan.
  if (d->kind == Kind::kPlain || d->kind == Kind::kFb) {
    return ::pwrite(d->hostFd, buf, count, static_cast<off_t>(offset));
  }
  return DeviceWrite(d, buf, count, static_cast<uint64_t>(offset));
}

int64_t lseek(int fd, int64_t offset, int whence) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain || d->kind == Kind::kFb) return ::lseek(d->hostFd, offset, whence);
  int64_t from;
  switch (whence) {
    case SEEK_SET:
      from = 0;
      break;
    case SEEK_CUR:
      from = static_cast<int64_t>(d->pos);
      break;
    case SEEK_END:
      // In a window of 4096 bytes, SEEK_END with -512 gives 3584. Position 4096 itself is allowed,
      // where reads return 0 and writes fail with ENOSPC; 4097 is refused.
      from = static_cast<int64_t>(d->size);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // A block device cannot be positioned outside itself.
  if ((offset > 0 && from > INT64_MAX - offset) || from + offset < 0 ||
      static_cast<uint64_t>(from + offset) > d->size) {
    errno = EINVAL;
    return -1;
  }
  d->pos = static_cast<uint64_t>(from + offset);
  return from + offset;
}

int ioctl(int fd, unsigned long request, void *arg) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  // A null argument stands for the value 0, as in the integer overload. This test precedes the
  // framebuffer check because the request is meant for the disk.
  if (request == sim::kBlkRrPart && arg == nullptr) return RereadPartitions(d, 0);
  if (d->kind != Kind::kFb) {
    errno = request == sim::kBlkRrPart ? EINVAL : ENOTTY;
    return -1;
  }
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (request == FBIOGET_VSCREENINFO) {
    fb_var_screeninfo info;
    // Fields that are not filled in below reach the caller as 0.
    std::memset(&info, 0, sizeof info);
    info.xres = info.xres_virtual = static_cast<uint32_t>(S().width);
    info.yres = info.yres_virtual = static_cast<uint32_t>(S().height);
    info.bits_per_pixel = static_cast<uint32_t>(S().bpp);
    std::memcpy(arg, &info, sizeof info);
    return 0;
  }
  if (request == 260 || request == 261 || request == 146) {
    // The record is read as five integers for each of the three requests, so `arg` must point to
    // that many. The first four are x, y, width and height; the fifth is used only in the log line
    // of request 146.
    int32_t area[5];
    std::memcpy(area, arg, sizeof area);
    std::string line = std::to_string(request);
    for (int i = 0; i < (request == 146 ? 5 : 4); ++i) line += " " + std::to_string(area[i]);
    Log("eink", line);
    Event("eink " + line);
    Refresh(area[0], area[1], area[2], area[3]);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int ioctl(int fd, unsigned long request, int value) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (request == sim::kBlkRrPart) return RereadPartitions(d, value);
  if (d->kind == Kind::kFb &&
      (request == 100 || request == 259 || request == 144 || request == 145)) {
    const std::string line = std::to_string(request) + " " + std::to_string(value);
    Log("eink", line);
    Event("eink " + line);
    // Only 259 refreshes, and it takes the whole panel; the other three are logged and succeed.
    if (request == 259) Refresh(0, 0, S().width, S().height);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return MAP_FAILED;
  // A mapping would reach the image without the write count, the faults or the window's bounds.
  if (d->kind == Kind::kDisk || d->kind == Kind::kWindow) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // A shared mapping of the framebuffer shows up in later reads of the same file, which is how
  // Refresh sees pixels drawn through it.
  return ::mmap(addr, length, prot, flags, d->hostFd, static_cast<off_t>(offset));
}

int munmap(void *addr, size_t length) {
  Start();
  if (S().root.empty()) {
    errno = EINVAL;
    return -1;
  }
  return ::munmap(addr, length);
}

FILE *fopen(const char *path, const char *mode) {
  std::string device, host;
  if (mode == nullptr || !ResolveOpenable(path, &device, &host)) return nullptr;
  int partition = 0;
  const Kind kind = Classify(device, &partition);
  // These streams belong to the host's stdio and get no entry in State::fds.
  if (kind == Kind::kPlain || kind == Kind::kFb) return ::fopen(host.c_str(), mode);
  // A block device read through a stream still goes through the windows and
  // the write count.
  const int flags = FlagsOfMode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = OpenDevice(path, flags, 0);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE *f = ::fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
  // Without a stream nothing would call CookieClose, so the descriptor is closed here; a window
  // left open would block the next partition scan.
  if (f == nullptr) os::close(fd);
  return f;
}

int access(const char *path, int mode) {
  std::string device, host;
  if (!ResolveOpenable(path, &device, &host)) return -1;
  int partition = 0;
  // A window has no file to ask, so the table decides whether it exists and the image's
  // permissions answer for it.
  if (Classify(device, &partition) == Kind::kWindow) {
    if (FindWindow(partition) == nullptr) {
      errno = ENOENT;
      return -1;
    }
    return ::access(ImagePath().c_str(), mode);
  }
  return ::access(host.c_str(), mode);
}

int system(const char *command) {
  Start();
  if (S().root.empty() || command == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const std::string line = command;
  int status;
  std::string value, file;
  // Only this exact line is taken as the device's restart; "reboot" with an argument goes on to
  // the shell.
  if (line == "reboot") {
    // The host is never restarted; devsim run starts the next run instead.
    WriteRootFile("devsim/reboot-requested", "", false);
    status = 0;
  } else if (ParseEcho(line, &value, &file)) {
    status = Echo(value, file);
  } else {
    status = RunShell(line);
  }
  // The log gets the decoded exit status, while the caller gets the raw wait status, 256 for a
  // failed redirection.
  Log("commands", std::to_string(ExitStatusOf(status)) + "\t" + line);
  Event("system " + line);
  return status;
}

unsigned sleep(unsigned seconds) {
  Start();
  // Returns the whole time as unslept, as sleep does when it is interrupted. With a root no time
  // passes either: the request is logged and reported as complete.
  if (S().root.empty()) return seconds;
  Log("sleep", std::to_string(seconds));
  Event("sleep " + std::to_string(seconds));
  return 0;
}

void sync() {
  Start();
  Event("sync");
}

// The image reaches the host's file at once, so a flush of the disk has
// nothing to do yet.
int fsync(int fd) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain) return ::fsync(d->hostFd);
  if (d->kind == Kind::kFb) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int fdatasync(int fd) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain) return ::fdatasync(d->hostFd);
  // Follows the same rules as fsync: the framebuffer is refused, and the disk and its windows
  // succeed at once.
  if (d->kind == Kind::kFb) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int posix_fadvise(int fd, int64_t offset, int64_t length, int advice) {
  const int saved = errno;
  Descriptor *d = Find(fd);
  // This call reports errors by its return value alone, so the EBADF that Find leaves in errno is
  // taken back.
  errno = saved;
  if (d == nullptr) return EBADF;
  if (length < 0 || advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE) return EINVAL;
  if (d->kind == Kind::kPlain) return ::posix_fadvise(d->hostFd, offset, length, advice);
  // On the disk, its windows and the framebuffer, valid advice is accepted and has no effect.
  return 0;
}

}  // namespace os
