// Open descriptors and the device paths they stand for.
#include "sim/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/device_paths.h"
#include "sim/fault_plan.h"
#include "sim/panel.h"
#include "sim/root.h"

namespace sim {

namespace {

// Turns device paths into host descriptors and remembers what each one stands for. The table's key
// is the host descriptor's own number, which is also what the caller gets. Opening resolves and
// classifies the path, opens the host file and records the entry last; lookups and closing then go
// by that number.
std::map<int, Descriptor> &Table() {
  static std::map<int, Descriptor> table;
  return table;
}

}  // namespace

// Sets *partition only for kWindow. One to three digits must follow the "p": "p12" gives 1, then 1
// * 10 + 2 = 12, while a bare "p" or "p1234" is kPlain.
Kind Classify(const std::string &device, int *partition) {
  if (device == kDiskDevice) return Kind::kDisk;
  if (device == kFramebufferDevice) return Kind::kFb;
  const std::string prefix = std::string(kDiskDevice) + "p";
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

bool ResolveOpenable(const char *path, std::string *device, std::string *host) {
  if (!Resolve(path, device, host)) return false;
  if (FailsOpen(*device) || CardGone(*device)) {
    errno = EIO;
    return false;
  }
  return true;
}

int OpenDescriptor(const char *path, int flags, int mode) {
  std::string device, host;
  if (!ResolveOpenable(path, &device, &host)) return -1;
  // O_RDONLY is 0 and cannot be tested as a bit, hence the mask.
  if ((flags & O_ACCMODE) != O_RDONLY && WriteProtected(device)) {
    errno = EROFS;
    return -1;
  }
  int partition = 0;
  Descriptor d;
  d.device = device;
  d.kind = Classify(device, &partition);
  if (d.kind == Kind::kWindow) {
    if (!HasPartition(partition)) {
      errno = ENOENT;
      return -1;
    }
    // A partition has no host file of its own: the whole image is opened, and the view made below
    // stands for the partition.
    host = ImagePath();
  }
  // Comes before the open because it gets the host path by pointer and can change it.
  if (d.kind == Kind::kPlain && (flags & O_ACCMODE) == O_RDONLY && !CountOpen(device, &host)) {
    return -1;
  }
  if (d.kind == Kind::kDisk || d.kind == Kind::kWindow) {
    // Device nodes are never made or emptied by opening them.
    flags &= ~(O_CREAT | O_TRUNC | O_APPEND | O_EXCL);
  }
  d.hostFd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  if (d.hostFd < 0) return -1;
  if ((d.kind == Kind::kDisk || d.kind == Kind::kWindow) &&
      !ViewOf(d.kind == Kind::kDisk ? 0 : partition, flags & O_ACCMODE, &d.view)) {
    ::close(d.hostFd);
    return -1;
  }
  struct stat st;
  // Only ever grows the file, with zeros; a read-only descriptor could not be used to resize it.
  if (d.kind == Kind::kFb && (flags & O_ACCMODE) != O_RDONLY && ::fstat(d.hostFd, &st) == 0 &&
      static_cast<uint64_t>(st.st_size) < FramebufferBytes()) {
    // The framebuffer memory is as large as the panel says.
    if (::ftruncate(d.hostFd, static_cast<off_t>(FramebufferBytes())) != 0) {
      ::close(d.hostFd);
      return -1;
    }
  }
  // Recorded after the last step that can fail, so the error returns above have no entry to
  // remove.
  Table()[d.hostFd] = d;
  if (d.kind == Kind::kDisk || d.kind == Kind::kWindow) DiskOpened(d.view.node);
  return d.hostFd;
}

Descriptor *FindDescriptor(int fd) {
  auto it = Table().find(fd);
  if (it == Table().end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int CloseDescriptor(int fd) {
  Descriptor *d = FindDescriptor(fd);
  if (d == nullptr) return -1;
  // Copied out first, because the erase below destroys the entry d points to.
  const int host = d->hostFd;
  const bool block = d->kind == Kind::kDisk || d->kind == Kind::kWindow;
  const int node = d->view.node;
  Table().erase(fd);
  const int rc = ::close(host);
  if (block) DiskClosed(node);
  return rc;
}

void CloseAllDescriptors() {
  for (const auto &entry : Table()) ::close(entry.second.hostFd);
  Table().clear();
}

int AccessDevice(const char *path, int mode) {
  std::string device, host;
  if (!ResolveOpenable(path, &device, &host)) return -1;
  int partition = 0;
  if (Classify(device, &partition) == Kind::kWindow) {
    if (!HasPartition(partition)) {
      errno = ENOENT;
      return -1;
    }
    // Asks about the image, which is what opening the partition would open.
    return ::access(ImagePath().c_str(), mode);
  }
  return ::access(host.c_str(), mode);
}

}  // namespace sim
