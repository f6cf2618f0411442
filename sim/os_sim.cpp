// The simulated platform's entry points: every call of platform/os.h is
// answered from the device directory named by DEVSIM_ROOT; without one every
// call fails, so the product can never reach the host's own files through it.
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/device_paths.h"
#include "platform/os.h"
#include "sim/descriptors.h"
#include "sim/disk.h"
#include "sim/fault_plan.h"
#include "sim/logs.h"
#include "sim/panel.h"
#include "sim/power.h"
#include "sim/root.h"
#include "sim/shell.h"
#include "sim/sim.h"
#include "sim/stdio_cookie.h"

namespace {

using sim::Descriptor;
using sim::Kind;

// Apart from madvise, the calls here first power the device on, then find their target: a
// descriptor for calls on an fd, a resolved device and host path for most calls on a path. The
// kind of target decides the rest. Plain files go on to the host's own call, disk and window
// descriptors to the disk model through the view and position kept in the descriptor, and
// framebuffer requests to the panel. Argument checks and write protection come before the host is
// touched, so a refused call changes nothing there.
constexpr char kSharedMemoryFolder[] = "/dev/shm";
// The file-system types statfs reports (linux/magic.h).
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kFatMagic = 0x4d44;
constexpr long kExt4Magic = 0xEF53;

// Power-on comes before the lookup because a restart closes all descriptors. On nullptr most
// callers return failure at once and leave errno as the lookup left it.
sim::Descriptor *Find(int fd) {
  sim::EnsurePoweredOn();
  return sim::FindDescriptor(fd);
}

// These kinds keep their position in d->pos and their data behind d->view. The others use hostFd,
// with the host keeping the position.
bool IsBlock(const Descriptor *d) { return d->kind == Kind::kDisk || d->kind == Kind::kWindow; }

}  // namespace

namespace os {

int open(const char *path, int flags, int mode) {
  sim::EnsurePoweredOn();
  return sim::OpenDescriptor(path, flags, mode);
}

int close(int fd) {
  sim::EnsurePoweredOn();
  return sim::CloseDescriptor(fd);
}

long read(int fd, void *buf, size_t count) {
  Descriptor *d = Find(fd);
  // The fault plan is asked before the kind is looked at, so a read failure can strike plain files
  // as well as block nodes. The position stays where it was.
  if (d == nullptr || sim::ReadFails(d->device)) return -1;
  if (!IsBlock(d)) return ::read(d->hostFd, buf, count);
  const long r = sim::DiskRead(&d->view, buf, count, d->pos);
  // Only bytes that really arrived move the position: at 1000, a read of 512 that returns 100
  // leaves it at 1100, and a result of 0 or -1 leaves it at 1000.
  if (r > 0) d->pos += static_cast<uint64_t>(r);
  return r;
}

long write(int fd, const void *buf, size_t count) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (!IsBlock(d)) return ::write(d->hostFd, buf, count);
  const long w = sim::DiskWrite(&d->view, buf, count, d->pos);
  if (w > 0) d->pos += static_cast<uint64_t>(w);
  return w;
}

long pread(int fd, void *buf, size_t count, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  // Refused before the cast below, which would turn -1 into the largest 64-bit offset, and before
  // the fault plan is asked about the read.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (sim::ReadFails(d->device)) return -1;
  if (!IsBlock(d)) return ::pread(d->hostFd, buf, count, static_cast<off_t>(offset));
  // d->pos is neither used nor changed, so a positioned read can fall between two sequential ones
  // without disturbing them.
  return sim::DiskRead(&d->view, buf, count, static_cast<uint64_t>(offset));
}

long pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!IsBlock(d)) return ::pwrite(d->hostFd, buf, count, static_cast<off_t>(offset));
  return sim::DiskWrite(&d->view, buf, count, static_cast<uint64_t>(offset));
}

int64_t lseek(int fd, int64_t offset, int whence) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (!IsBlock(d)) return ::lseek(d->hostFd, offset, whence);
  int64_t from;
  // Only block nodes get here, so SEEK_END counts from the size of this descriptor's view, not
  // from that of a host file.
  switch (whence) {
    case SEEK_SET:
      from = 0;
      break;
    case SEEK_CUR:
      from = static_cast<int64_t>(d->pos);
      break;
    case SEEK_END:
      from = static_cast<int64_t>(d->view.size);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // A block device cannot be positioned outside itself.
  if ((offset > 0 && from > INT64_MAX - offset) || from + offset < 0 ||
      static_cast<uint64_t>(from + offset) > d->view.size) {
    // The first test above keeps the sum from overflowing. The end itself is a valid position: in
    // a view of 4096 bytes at 1000, SEEK_CUR with 3096 gives 4096 and passes, 3097 fails and the
    // position stays at 1000.
    errno = EINVAL;
    return -1;
  }
  d->pos = static_cast<uint64_t>(from + offset);
  return from + offset;
}

int ioctl(int fd, unsigned long request, void *arg) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  // This request carries no record, so a null pointer counts as the value 0, and both overloads
  // end in the same call. It is tested before the framebuffer check because it is meant for the
  // whole disk.
  if (request == kBlkRrPart && arg == nullptr) {
    return sim::RereadPartitions(d->kind == Kind::kDisk, 0);
  }
  if (d->kind != Kind::kFb) {
    errno = request == kBlkRrPart ? EINVAL : ENOTTY;
    return -1;
  }
  return sim::PanelRequest(request, arg);
}

int ioctl(int fd, unsigned long request, int value) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (request == kBlkRrPart) {
    return sim::RereadPartitions(d->kind == Kind::kDisk, value);
  }
  if (d->kind != Kind::kFb) {
    errno = ENOTTY;
    return -1;
  }
  return sim::PanelRequest(request, value);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return MAP_FAILED;
  // Loads and stores through a mapping would bypass DiskRead and DiskWrite, so block nodes cannot
  // be mapped.
  if (IsBlock(d)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return ::mmap(addr, length, prot, flags, d->hostFd, static_cast<off_t>(offset));
}

int munmap(void *addr, size_t length) {
  sim::EnsurePoweredOn();
  // There is no descriptor whose lookup could fail here, so the missing root has to be tested
  // directly.
  if (sim::RootPath().empty()) {
    errno = EINVAL;
    return -1;
  }
  return ::munmap(addr, length);
}

// The process's own memory, which is the host's on the simulated device too.
int madvise(void *addr, size_t length, int advice) { return ::madvise(addr, length, advice); }

FILE *fopen(const char *path, const char *mode) {
  sim::EnsurePoweredOn();
  std::string device, host;
  if (mode == nullptr || !sim::ResolveOpenable(path, &device, &host)) return nullptr;
  // Any of these letters means the stream may write: "rb" passes, "r+" does not. The test must
  // precede the host's fopen, since "w" would already have truncated the file.
  if (std::strpbrk(mode, "wa+") != nullptr && sim::WriteProtected(device)) {
    errno = EROFS;
    return nullptr;
  }
  int partition = 0;
  const Kind kind = sim::Classify(device, &partition);
  // Only read-only opens of plain files are counted. The host path goes in by pointer, so the
  // opens below must use it as it stands after this call.
  if (kind == Kind::kPlain && std::strpbrk(mode, "wa+") == nullptr &&
      !sim::CountOpen(device, &host)) {
    return nullptr;
  }
  // The host's own stream otherwise, as fast as the device's.
  if (kind == Kind::kPlain && mode[0] == 'r' &&
      (sim::RereadsDiffer(device) || sim::CountsReads(device) || sim::ReadsCounted(device))) {
    return sim::OpenPlanStream(device, host.c_str(), sim::RereadsDiffer(device));
  }
  if (kind == Kind::kPlain || kind == Kind::kFb) return ::fopen(host.c_str(), mode);
  // Disk and window nodes are left. They are opened by the caller's device path, not by the host
  // path.
  return sim::OpenDeviceStream(path, mode);
}

char *mkdtemp(char *path_template) {
  sim::EnsurePoweredOn();
  std::string device, host;
  if (path_template == nullptr || !sim::ResolveOpenable(path_template, &device, &host)) {
    return nullptr;
  }
  const size_t n = std::strlen(path_template);
  // The letters must end the caller's own string, because they are replaced in place:
  // "/tmp/aXXXXXX/" is refused, as its last six characters are "XXXXX/".
  if (n < 6 || host.size() < 6 || std::strcmp(path_template + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (sim::WriteProtected(device)) {
    errno = EROFS;
    return nullptr;
  }
  // The host chooses the name, as the device's C library would.
  if (::mkdtemp(&host[0]) == nullptr) return nullptr;
  // The host path is longer by the root, so both strings are lined up from their ends and only the
  // six chosen characters are copied back.
  std::memcpy(path_template + n - 6, host.data() + host.size() - 6, 6);
  return path_template;
}

// Files and folders only: the device's nodes are never removed.
int unlink(const char *path) {
  sim::EnsurePoweredOn();
  std::string device, host;
  if (!sim::ResolveOpenable(path, &device, &host)) return -1;
  int partition = 0;
  if (sim::Classify(device, &partition) != Kind::kPlain) {
    errno = EPERM;
    return -1;
  }
  if (sim::WriteProtected(device)) {
    errno = EROFS;
    return -1;
  }
  return ::unlink(host.c_str());
}

int rmdir(const char *path) {
  sim::EnsurePoweredOn();
  std::string device, host;
  if (!sim::ResolveOpenable(path, &device, &host)) return -1;
  if (sim::WriteProtected(device)) {
    errno = EROFS;
    return -1;
  }
  return ::rmdir(host.c_str());
}

// The simulated device's mounts: a tmpfs at /dev/shm, the card's FAT file
// system, and its own root file system on flash for everything else.
int statfs(const char *path, struct statfs *buf) {
  sim::EnsurePoweredOn();
  std::string device, host;
  if (!sim::ResolveOpenable(path, &device, &host) || ::statfs(host.c_str(), buf) != 0) return -1;
  const auto under = [&device](const char *dir) {
    const size_t n = std::strlen(dir);
    // The prefix must end at a component's end: "/dev/shm" and "/dev/shm/a" match, "/dev/shmem"
    // does not.
    return device.compare(0, n, dir) == 0 && (device.size() == n || device[n] == '/');
  };
  // Only the type is replaced; the sizes and counts remain those the host reported.
  buf->f_type = under(kSharedMemoryFolder) ? kTmpfsMagic
                : under(kCardFolder)       ? kFatMagic
                                           : kExt4Magic;
  return 0;
}

// When dirty pages reach the medium before a flush is the cache model's
// to decide at a power cut; a start of their writing changes nothing it
// promises.
int sync_file_range(int fd, int64_t offset, int64_t length, unsigned flags) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (offset < 0 || length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (d->kind == Kind::kPlain) return ::sync_file_range(d->hostFd, offset, length, flags);
  return 0;
}

int access(const char *path, int mode) {
  sim::EnsurePoweredOn();
  return sim::AccessDevice(path, mode);
}

int system(const char *command) {
  sim::EnsurePoweredOn();
  return sim::RunCommand(command);
}

unsigned sleep(unsigned seconds) {
  sim::EnsurePoweredOn();
  // The whole time is returned as unslept when there is no device. With one, the sleep is only
  // logged and returns 0 at once, so simulated waits cost no real time.
  if (sim::RootPath().empty()) return seconds;
  sim::Log("sleep", std::to_string(seconds));
  sim::Event("sleep " + std::to_string(seconds));
  return 0;
}

void sync() {
  sim::EnsurePoweredOn();
  if (sim::RootPath().empty()) return;
  // Logged first, so that the event stands ahead of anything the flush itself may log.
  sim::Event("sync");
  sim::SyncDisk();
}

int fsync(int fd) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain) return ::fsync(d->hostFd);
  if (d->kind == Kind::kFb) {
    errno = EINVAL;
    return -1;
  }
  return sim::FlushNode(d->view.node);
}

// A block device has no metadata apart from its data: the same flush.
int fdatasync(int fd) {
  Descriptor *d = Find(fd);
  if (d == nullptr) return -1;
  if (d->kind == Kind::kPlain) return ::fdatasync(d->hostFd);
  if (d->kind == Kind::kFb) {
    errno = EINVAL;
    return -1;
  }
  return sim::FlushNode(d->view.node);
}

int posix_fadvise(int fd, int64_t offset, int64_t length, int advice) {
  // This call reports errors by its return value, not by errno, so whatever the lookup does to
  // errno is undone.
  const int saved = errno;
  Descriptor *d = Find(fd);
  errno = saved;
  if (d == nullptr) return EBADF;
  if (length < 0 || advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE) return EINVAL;
  if (d->kind == Kind::kPlain) return ::posix_fadvise(d->hostFd, offset, length, advice);
  // Advice on the framebuffer, or with a negative offset on a block node, is accepted without
  // effect.
  if (IsBlock(d) && offset >= 0) {
    sim::AdviseDisk(d->view, static_cast<uint64_t>(offset), static_cast<uint64_t>(length), advice);
  }
  return 0;
}

}  // namespace os
