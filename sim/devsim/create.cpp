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

// Declared ahead because kCreate holds this function's address, while the body below hands kCreate
// to cli::Parse and cli::UsageError.
int Create(int argc, char **argv);

}  // namespace

// The position of an option in this list is the index that the switch in Create receives: size is
// 0, force is 7. An option put in the middle shifts the later cases, and one added at the end
// without its own case would land in default and act as --force.
const cli::Command kCreate = {
    "devsim",
    "create",
    "DIR",
    "Makes the device folder DIR: a sparse disk image with the version block, OEM record\n"
    "and serial number in its reserved tail, the panel, the kernel's files and the update\n"
    "card. The device is made beside DIR and put in its place only when whole. Refuses an\n"
    "existing device and a disk under 1 GiB, on which the partition tool lays out no\n"
    "partitions, unless --force; a folder that is neither empty nor a device, always.",
    {
        {"size", 0, "SIZE",
         "the disk's size: bytes, or with K, M, G, T, KiB, MiB, GiB, TiB (1024^n bytes) or s "
         "(sectors); 1G"},
        {"project", 0, "NAME", "the OEM record's project name, at most 63 characters"},
        {"version", 0, "MODULE=V", "a module's version in the version block (repeatable)", true},
        {"serial", 0, "S", "the serial number, at most 128 bytes"},
        {"no-info", 0, nullptr, "no version block (its sector does not begin with \"boot\")"},
        {"panel", 0, "WxH[xBPP]",
         "the panel's geometry: W and H 1 to 4096, BPP 8, 16, 24 or 32; 600x800x16"},
        {"card", 0, "FOLDER", "copy FOLDER onto the update card (mnt/updatesd)"},
        {"force", 0, nullptr,
         "replace an existing device; make a disk too small for the partitions all the same"},
    },
    Create};

namespace {

// Returns "" when the value is taken, or else the accepted form as the text of the complaint,
// which Create's callback passes back to cli::Parse.
std::string ParseVersion(const char *value, DeviceOptions *o) {
  const std::string text = value;
  const size_t eq = text.find('=');
  const ModuleInfo *module = nullptr;
  for (const ModuleInfo &m : kModules) {
    // The whole text before the first '=' has to equal the tag, so a mere beginning of a tag does
    // not match. Without an '=' no module matches.
    if (eq != std::string::npos && text.compare(0, eq, m.tag) == 0 && std::strlen(m.tag) == eq) {
      module = &m;
    }
  }
  long long n = 0;
  if (module == nullptr || !ParseInt(text.substr(eq + 1), INT32_MIN, INT32_MAX, &n)) {
    return "MODULE=V, MODULE one of " + device_reader::ModuleTags();
  }
  // Each module has one slot, so when --version names the same module twice the later value
  // stands.
  o->versions[module->slot] = static_cast<int>(n);
  return "";
}

// A whole positive decimal number, and where it ends.
bool Dimension(const char **text, int *value) {
  long long v = 0;
  const char *p = *text;
  // The first character has to be a digit, which refuses an empty text, a sign and leading blanks.
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Checked after every digit, so v never grows past 655359 and a text of any length cannot
    // overflow it.
    if (v > 65535) return false;
  }
  // Zero is refused, but leading zeros are not: "016" gives 16. The outputs are written only after
  // this point, so a failure leaves both as they were.
  if (v == 0) return false;
  *value = static_cast<int>(v);
  *text = p;
  return true;
}

// Walks one pointer through the text. "600x800x16" gives w 600, steps over the 'x', gives h 800,
// and the second 'x' leads to bpp 16; "600x800" stops after h and keeps the default of 16.
std::string ParsePanel(const char *value, DeviceOptions *o) {
  int w = 0, h = 0, bpp = 16;
  const char *p = value;
  const std::string forms = "WxH or WxHxBPP (W and H from 1 to " + std::to_string(kMaxPanelSide) +
                            ", BPP 8, 16, 24 or 32)";
  // The order matters: each part runs only if the one before it succeeded, so p never moves beyond
  // the terminating zero of a short text such as "600".
  if (!Dimension(&p, &w) || *p++ != 'x' || !Dimension(&p, &h)) return forms;
  if (*p == 'x') {
    ++p;
    if (!Dimension(&p, &bpp)) return forms;
  }
  if (*p != '\0') return forms;
  // Dimension lets numbers up to 65535 through; the panel's narrower limit is applied here.
  if (w > kMaxPanelSide || h > kMaxPanelSide) return forms;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return forms;
  // Stored together after the last check, so a refused value changes none of the three.
  o->panelWidth = w;
  o->panelHeight = h;
  o->panelBpp = bpp;
  return "";
}

int Create(int argc, char **argv) {
  DeviceOptions o;
  bool force = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kCreate, argc, argv,
      [&](int index, const char *value) -> std::string {
        uint64_t bytes = 0;
        switch (index) {
          case 0: {
            std::string why;
            if (!cli::ParseSize(value, &bytes, &why)) return why;
            if (bytes == 0) return "a disk of no bytes";
            // Tested before the division, which would silently drop the rest: 1000 bytes are
            // refused, 1024 bytes become 2 sectors.
            if (bytes % kSectorSize != 0) return "not a whole number of 512-byte sectors";
            // The sector count has to fit 32 bits: devsim run reads it back from the device's size
            // file into a uint32_t.
            if (bytes / kSectorSize > 0xFFFFFFFFull) return "more than 4294967295 sectors";
            o.sectors = bytes / kSectorSize;
            return "";
          }
          case 1:
            // A length equal to the bound is refused too, unlike the serial's below, which may
            // fill all of its bytes.
            if (std::strlen(value) >= kOEMInfoRecordBytes - 4) {
              return "a project name has at most 63 characters";
            }
            o.project = value;
            return "";
          case 2:
            return ParseVersion(value, &o);
          case 3:
            if (std::strlen(value) > kSerialBytes) return "a serial has at most 128 bytes";
            o.serial = value;
            return "";
          case 4:
            o.withInfo = false;
            return "";
          case 5:
            return ParsePanel(value, &o);
          case 6:
            // Only noted here; whether it is a folder is checked once the whole command line has
            // been read.
            o.cardDir = value;
            return "";
          default:
            force = true;
            return "";
        }
      },
      &operands);
  // Zero or more is an exit status to return at once; a negative result means that the command
  // goes on.
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(kCreate, "one DIR is needed");
  // This has to wait until parsing is over, as --force may come after --size. For example, --size
  // 512M gives 1048576 sectors, half the least, and passes only with --force.
  if (o.sectors < kLeastSectors && !force) {
    // The command line alone shows it: a usage error.
    return cli::Fail("devsim", cli::kExitUsage,
                     "a disk of %llu sectors is too small: the partition tool lays out partitions "
                     "and the reserved tail only from 2097152 sectors (1 GiB) on (--force makes "
                     "it all the same)",
                     static_cast<unsigned long long>(o.sectors));
  }
  const std::string dir = operands[0];
  // Everything is checked before anything is made or replaced.
  if (!o.cardDir.empty() && !IsFolder(o.cardDir)) {
    return Error("--card " + o.cardDir + ": not a folder (the card's files are copied from one)");
  }
  if (Exists(dir)) {
    if (!IsFolder(dir)) return Error(dir + " is not a folder");
    // The file devsim/panel marks a folder as a device, and devsim run looks for the same file. A
    // marked folder needs --force; an unmarked one has to be empty, and --force does not change
    // that. A path that does not exist passes straight through.
    if (Exists(dir + "/devsim/panel")) {
      if (!force) return Error(dir + " is a device already (--force replaces it)");
    } else if (!IsEmptyFolder(dir)) {
      return Error(dir + " is not empty and is not a device folder: it is never replaced");
    }
  }
  std::string error;
  if (!devsim::CreateDevice(dir, o, &error)) return Error(error);
  std::printf("devsim: created %s: %llu sectors, %s, panel %dx%dx%d\n", dir.c_str(),
              static_cast<unsigned long long>(o.sectors), o.withInfo ? "with info" : "no info",
              o.panelWidth, o.panelHeight, o.panelBpp);
  return 0;
}

}  // namespace

}  // namespace devsim
