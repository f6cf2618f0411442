// What updpkg plan, verify and info share (tools/updpkg_device_common.h).
#include "tools/updpkg_device_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/device_paths.h"
#include "base/le.h"
#include "base/package_format.h"
#include "storage/modules.h"
#include "tools/updpkg_manifest.h"

namespace updpkg_device {

// The field need not end in a NUL: four bytes ABCD give all four, while AB, NUL, D gives AB.
std::string BoundedText(const char *bytes, size_t field) {
  return std::string(bytes, strnlen(bytes, field));
}

// Skips the record's first four bytes and reads no further than the record or the project field,
// whichever ends first: a record of 10 bytes offers 6. No data, or a record of four bytes or
// fewer, gives an empty name.
std::string PackageProject(const char *data, int size) {
  if (data == nullptr || size <= 4) return "";
  return BoundedText(data + 4,
                     std::min(static_cast<size_t>(size) - 4, sizeof(OEMInfoModule::project)));
}

bool ResolveDevice(const char *path, Device *device) {
  return device_reader::ResolveDevice("updpkg", path, device);
}

bool LoadStore(const Device &device, BuiltinInfoGetter *store) {
  return device_reader::LoadStore("updpkg", device, store);
}

// True means that the file was opened and scanned, not that it is a sound package; what the scan
// found is in `reader`. The open file goes to the caller through `file`.
bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file) {
  file->Reset(cli::OpenInput(path));
  if (!*file) {
    fprintf(stderr, "updpkg: cannot open package %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  // On Linux a folder can be opened for reading and fails only when read, so it is caught here
  // with a message of its own.
  if (fstat(fileno(file->get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "updpkg: %s is a folder, not a package\n", path);
    return false;
  }
  QuietStdout quiet;
  reader->Init(file->get());
  return true;
}

// A quick look for telling operands apart, not a check of the package. It accepts a manifest's
// magic right behind the header, or else a known module tag where the first record should begin.
// Standard input is refused without being read.
bool ReadsAsPackage(const char *path) {
  struct stat st;
  if (cli::IsStream(path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  File f(fopen(path, "rb"));
  unsigned char header[kPackageHeaderBytes + sizeof kManifestMagic];
  if (!f || fread(header, 1, sizeof header, f.get()) != sizeof header) return false;
  if (memcmp(header + kPackageHeaderBytes, kManifestMagic, sizeof kManifestMagic) == 0) return true;
  // The count is signed: FF FF FF FF reads as -1 and is refused below. With 0 the first record
  // follows the header directly.
  const int64_t extra = static_cast<int32_t>(GetLe32(header + kPackageHeaderDataBytes));
  char tag[kRecordHeadBytes] = {};
  if (extra < 0 || fseeko(f.get(), kPackageHeaderBytes + extra, SEEK_SET) != 0 ||
      fread(tag, 1, sizeof tag, f.get()) != sizeof tag) {
    return false;
  }
  for (const ModuleInfo &m : kModules) {
    if (strncmp(tag, m.tag, 4) == 0) return true;
  }
  return false;
}

namespace {

// A devsim folder, or a file large enough for a device that is no package.
bool LooksLikeDevice(const char *path) {
  struct stat st;
  if (cli::IsStream(path) || stat(path, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // The device path is appended without a separator, so it has to begin with a slash.
    return stat((std::string(path) + kDiskDevice).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // Sizes are compared in sectors of 512 bytes: 1048576 bytes are 2048 sectors. A large package
  // would pass that test too, hence the last condition.
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) / 512 >= kTailSectors &&
         !ReadsAsPackage(path);
}

}  // namespace

// Returns -1 when the last operand does not read as a package, otherwise the exit status after a
// message. `operands` must not be empty, which ParseFlags ensures for commands that take at least
// one.
int CheckOperands(const cli::Command &command, const std::vector<const char *> &operands) {
  const char *device = operands.back();
  if (!ReadsAsPackage(device)) return -1;
  if (operands.size() == 1) {
    return cli::Fail("updpkg", cli::kExitError,
                     "%s is a package, not a device: updpkg list %s shows a package's records",
                     device, device);
  }
  const char *package = operands[0];
  if (LooksLikeDevice(package)) {
    return cli::UsageError(command,
                           "%s is a device and %s a package: the order is PKG DEVICE (updpkg %s "
                           "%s %s)",
                           package, device, command.name, device, package);
  }
  return cli::Fail("updpkg", cli::kExitError,
                   "%s is a package, not a device: DEVICE is a device image or a devsim folder",
                   device);
}

int ParseFlags(const cli::Command &command, int argc, char **argv, size_t operandCount,
               Flags *flags, std::vector<const char *> *operands) {
  std::vector<const char *> keyFiles;
  const int parsed = cli::Parse(
      command, argc, argv,
      [&](int index, const char *value) -> std::string {
        // Options are told apart by name, not by index, because the commands sharing this function
        // may list them differently. A name other than key or factory sets json.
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
  if (cli::IsStream(operands->back())) {
    return cli::UsageError(command,
                           "-: a DEVICE is a device image file or a devsim folder, not standard "
                           "input");
  }
  // A key file that cannot be read is a file's mistake (1), read once the
  // command line is known to be right.
  if (!ReadPublicKeyFiles(keyFiles, &flags->keys)) return cli::kExitError;
  return -1;
}

}  // namespace updpkg_device
