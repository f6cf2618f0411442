// What updpkg plan, verify and info share: the device as the tools take it,
// the product's store and reader loaded quietly, and their switches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "package/update_package.h"
#include "storage/builtin_info.h"
#include "tools/cli.h"

namespace updpkg_device {

// The product's store and reader log their work; a tool shows its own table.
// Standard output goes to /dev/null while one of these lives.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A text that ends at its first NUL or at the end of its field.
std::string BoundedText(const char *bytes, size_t field);

// The project name at byte 4 of a package's OEM info data of `size` bytes.
std::string PackageProject(const char *data, int size);

// A device as the tools take it: an image file, or a devsim folder whose
// dev/mmcblk0 is the image and whose sys/block/mmcblk0/size is the sector
// count the updater reads.
struct Device {
  std::string path;    // as given
  std::string image;   // the image file
  std::string folder;  // the devsim folder, or empty
  uint32_t sectors = 0;
};

// False, with one line on standard error, for anything else, or for a device
// smaller than the reserved tail.
bool ResolveDevice(const char *path, Device *device);

// The package opened (cli::OpenInput) and scanned by the product's reader;
// false, with a line on standard error, when it cannot be opened.
bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file);

// The store loaded from the device's image as the updater loads it; false,
// with a line on standard error, when the image cannot be read.
bool LoadStore(const Device &device, BuiltinInfoGetter *store);

struct Flags {
  bool factory = false;
  bool json = false;
  std::vector<PublicKey> keys;  // plan's --key
};

// Parses a command with the switches of Flags, in the order of its table:
// -1 when the command is to run, else the exit status.
int ParseFlags(const cli::Command &command, int argc, char **argv, size_t operandCount,
               Flags *flags, std::vector<const char *> *operands);

}  // namespace updpkg_device
