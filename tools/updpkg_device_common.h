// What updpkg plan, verify and info share: the device (tools/device_reader.h),
// the product's reader loaded quietly, and their switches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "package/update_package.h"
#include "storage/builtin_info.h"
#include "tools/cli.h"
#include "tools/device_reader.h"

namespace updpkg_device {

using device_reader::Device;
using device_reader::QuietStdout;

using cli::File;

// A text that ends at its first NUL or at the end of its field.
std::string BoundedText(const char *bytes, size_t field);

// The project name at byte 4 of a package's OEM info data of `size` bytes.
std::string PackageProject(const char *data, int size);

// device_reader's, as updpkg says them.
bool ResolveDevice(const char *path, Device *device);
bool LoadStore(const Device &device, BuiltinInfoGetter *store);

// The package opened (cli::OpenInput) and scanned by the product's reader;
// false, with a line on standard error, when it cannot be opened.
bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file);

// Whether the file of `path` is a package by its content: its first record
// (at 40 + extraLength) has a module's tag, or its extra bytes begin with a
// manifest. A device image holds neither there.
bool ReadsAsPackage(const char *path);

// The operands of plan and verify (PKG DEVICE) or info (DEVICE) told apart
// by their content: swapped ones are a usage error naming the order, a
// package given as the DEVICE of info points to list. -1 when they may be
// what they stand for, else the status, with the line said.
int CheckOperands(const cli::Command &command, const std::vector<const char *> &operands);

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
