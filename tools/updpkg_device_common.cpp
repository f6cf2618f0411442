// What updpkg plan, verify and info share (tools/updpkg_device_common.h).
#include "tools/updpkg_device_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "tools/image_os.h"
#include "tools/updpkg_manifest.h"

namespace updpkg_device {

QuietStdout::QuietStdout() {
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

QuietStdout::~QuietStdout() {
  fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
}

std::string BoundedText(const char *bytes, size_t field) {
  return std::string(bytes, strnlen(bytes, field));
}

std::string PackageProject(const char *data, int size) {
  if (data == nullptr || size <= 4) return "";
  return BoundedText(data + 4,
                     std::min(static_cast<size_t>(size) - 4, sizeof(OEMInfoModule::project)));
}

namespace {

bool IsRegular(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leading decimal number of the folder's size file, as the updater reads it.
bool FolderSectors(const std::string &folder, uint32_t *sectors) {
  File f(::fopen((folder + "/sys/block/mmcblk0/size").c_str(), "r"));
  unsigned long long count = 0;
  if (!f || fscanf(f.get(), "%llu", &count) != 1 || count > UINT32_MAX) return false;
  *sectors = static_cast<uint32_t>(count);
  return true;
}

}  // namespace

bool ResolveDevice(const char *path, Device *device) {
  struct stat st;
  device->path = path;
  if (cli::IsStream(path)) {
    cli::Fail("updpkg", 0,
              "-: a DEVICE is a device image file or a devsim folder, not standard input");
    return false;
  }
  if (::stat(path, &st) != 0) {
    return cli::Fail("updpkg", 0, "cannot read device %s: %s", path, strerror(errno)) != 0;
  }
  if (S_ISDIR(st.st_mode)) {
    device->folder = path;
    device->image = device->folder + "/dev/mmcblk0";
    if (!IsRegular(device->image) || !FolderSectors(device->folder, &device->sectors)) {
      cli::Fail("updpkg", 0,
                "%s is a folder but not a devsim device (no dev/mmcblk0 and "
                "sys/block/mmcblk0/size in it)",
                path);
      return false;
    }
  } else if (S_ISREG(st.st_mode)) {
    device->image = path;
    const uint64_t count = static_cast<uint64_t>(st.st_size) / kSectorSize;
    device->sectors = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  } else {
    cli::Fail("updpkg", 0, "%s is neither a device image nor a devsim folder", path);
    return false;
  }
  if (device->sectors < kTailSectors) {
    cli::Fail("updpkg", 0,
              "%s: %" PRIu32 " sectors, fewer than the %" PRIu32
              " of the reserved tail: not a device",
              path, device->sectors, kTailSectors);
    return false;
  }
  return true;
}

bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file) {
  file->reset(cli::OpenInput(path));
  if (!*file) {
    fprintf(stderr, "updpkg: cannot open package %s: %s\n", path, strerror(errno));
    return false;
  }
  QuietStdout quiet;
  reader->Init(file->get());
  return true;
}

bool LoadStore(const Device &device, BuiltinInfoGetter *store) {
  image_os::SetImage(device.image);
  int loaded;
  {
    QuietStdout quiet;
    loaded = store->Init(device.sectors);
  }
  if (loaded != 1) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", device.image.c_str());
    return false;
  }
  return true;
}

int ParseFlags(const cli::Command &command, int argc, char **argv, size_t operandCount,
               Flags *flags, std::vector<const char *> *operands) {
  std::vector<const char *> keyFiles;
  const int parsed = cli::Parse(
      command, argc, argv,
      [&](int index, const char *value) -> std::string {
        const std::string name = command.options[static_cast<size_t>(index)].name;
        if (name == "key") {
          keyFiles.push_back(value);
          return "";
        }
        (name == "factory" ? flags->factory : flags->json) = true;
        return "";
      },
      operands);
  if (parsed >= 0) return parsed;
  if (operands->size() != operandCount) {
    return cli::UsageError(command, "%s needed", command.operands);
  }
  // A key file that cannot be read is a file's mistake (1), read once the
  // command line is known to be right.
  if (!ReadPublicKeyFiles(keyFiles, &flags->keys)) return cli::kExitError;
  return -1;
}

}  // namespace updpkg_device
