// devsim create: makes a device directory from its options.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/device_reader.h"

namespace devsim {

namespace {

// The partition tool lays out nothing on a device of fewer sectors ("sd size
// is error"): no partitions, and so no file system beside the reserved tail.
constexpr uint64_t kLeastSectors = 0x200000;  // 1 GiB

const cli::Command kCreate = {
    "devsim",
    "create",
    "DIR",
    "Makes the device folder DIR (replacing one there): a sparse disk image with the\n"
    "version block, OEM record and serial number in its reserved tail, the panel, the\n"
    "kernel's files and the update card. Refuses a disk under 1 GiB, on which the\n"
    "partition tool lays out no partitions, unless --force.",
    {
        {"size", 0, "SIZE",
         "the disk's size: bytes, or with K, M, G (1024^n bytes) or s (sectors); 1G"},
        {"project", 0, "NAME", "the OEM record's project name"},
        {"version", 0, "MODULE=V", "a module's version in the version block (repeatable)"},
        {"serial", 0, "S", "the serial number"},
        {"no-info", 0, nullptr, "no version block (its sector does not begin with \"boot\")"},
        {"panel", 0, "WxH[xBPP]", "the panel's geometry; 600x800x16"},
        {"card", 0, "FOLDER", "copy FOLDER onto the update card (mnt/updatesd)"},
        {"force", 0, nullptr, "make a disk too small for the partitions all the same"},
    }};

std::string ParseVersion(const char *value, DeviceOptions *o) {
  const std::string text = value;
  const size_t eq = text.find('=');
  const ModuleInfo *module = nullptr;
  for (const ModuleInfo &m : kModules) {
    if (eq != std::string::npos && text.compare(0, eq, m.tag) == 0 && std::strlen(m.tag) == eq) {
      module = &m;
    }
  }
  long long n = 0;
  if (module == nullptr || !ParseInt(text.substr(eq + 1), INT32_MIN, INT32_MAX, &n)) {
    return "MODULE=V, MODULE one of " + device_reader::ModuleTags();
  }
  o->versions[module->slot] = static_cast<int>(n);
  return "";
}

std::string ParsePanel(const char *value, DeviceOptions *o) {
  int w = 0, h = 0, bpp = 16, used = 0;
  const int got = std::sscanf(value, "%dx%d%n", &w, &h, &used);
  if (got == 2 && value[used] == 'x') std::sscanf(value + used, "x%d%n", &bpp, &used);
  if (got != 2 || w <= 0 || h <= 0 || value[used] != '\0') return "WxH or WxHxBPP";
  o->panelWidth = w;
  o->panelHeight = h;
  o->panelBpp = bpp;
  return "";
}

}  // namespace

int Create(int argc, char **argv) {
  DeviceOptions o;
  bool force = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kCreate, argc, argv,
      [&](int index, const char *value) -> std::string {
        uint64_t bytes = 0;
        switch (index) {
          case 0:
            if (!cli::ParseSize(value, &bytes) || bytes == 0) return "not a size";
            if (bytes % kSectorSize != 0) return "not a whole number of 512-byte sectors";
            o.sectors = bytes / kSectorSize;
            return "";
          case 1:
            o.project = value;
            return "";
          case 2:
            return ParseVersion(value, &o);
          case 3:
            o.serial = value;
            return "";
          case 4:
            o.withInfo = false;
            return "";
          case 5:
            return ParsePanel(value, &o);
          case 6:
            o.cardDir = value;
            return "";
          default:
            force = true;
            return "";
        }
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(kCreate, "one DIR is needed");
  if (o.sectors < kLeastSectors && !force) {
    return Error("a disk of " + std::to_string(o.sectors) +
                 " sectors is too small: the partition tool lays out partitions and the reserved "
                 "tail only from 2097152 sectors (1 GiB) on (--force makes it all the same)");
  }
  const std::string dir = operands[0];
  std::string error;
  if (!devsim::CreateDevice(dir, o, &error)) return Error(error);
  std::printf("devsim: created %s: %llu sectors, %s, panel %dx%dx%d\n", dir.c_str(),
              static_cast<unsigned long long>(o.sectors), o.withInfo ? "with info" : "no info",
              o.panelWidth, o.panelHeight, o.panelBpp);
  return 0;
}

}  // namespace devsim
