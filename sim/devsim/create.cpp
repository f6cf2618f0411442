// devsim create: makes a device directory from its options.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/device.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "storage/modules.h"

namespace devsim {

namespace {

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

}  // namespace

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
      o.versions[module->slot] = static_cast<int>(n);
    } else if (opt == "--panel") {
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

}  // namespace devsim
