// devsim show: a device's state as a person reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/eink_requests.h"
#include "base/le.h"
#include "partition/layout.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "storage/modules.h"
#include "tools/cli.h"

namespace devsim {

namespace {

struct Device {
  std::string root;
  uint32_t sectors = 0;
  std::string image;  // path
};

bool ReadAt(const std::string &path, uint64_t offset, size_t n, std::string *out) {
  out->assign(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::pread(fd, &(*out)[0], n, static_cast<off_t>(offset));
  ::close(fd);
  return got == static_cast<ssize_t>(n);
}

uint32_t Le32(const std::string &s, size_t at) {
  return GetLe32(reinterpret_cast<const unsigned char *>(s.data()) + at);
}

std::string Printable(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

const char *LedMode(const std::string &value) {
  if (value == "3") return "lit";
  if (value == "4") return "dark";
  if (value == "5") return "flashing 1 Hz";
  if (value == "6") return "flashing 4 Hz";
  return "unknown";
}

// The disk's size: the kernel's size file, else the image's length.
void ReadSectors(Device *d) {
  struct stat st;
  long long sizeFile = 0;
  if (ParseInt(Trim(Slurp(d->root + kDiskSizeFile)), 1, 0xFFFFFFFFll, &sizeFile)) {
    d->sectors = static_cast<uint32_t>(sizeFile);
  } else if (::stat(d->image.c_str(), &st) == 0) {
    d->sectors = static_cast<uint32_t>(st.st_size / kSectorSize);
  }
}

void ShowSize(Device *d) {
  ReadSectors(d);
  std::printf("Device %s\n", d->root.c_str());
  std::printf("  size: %u sectors (%.1f MiB)\n", d->sectors, d->sectors / 2048.0);
}

// The version block by slot, the OEM record's project and the serial.
void ShowRecords(const Device &d) {
  std::string block;
  const uint64_t blockAt = SectorBeforeEnd(d.sectors, kVersionBlockSectorsBeforeEnd);
  const bool haveBlock = d.sectors > kVersionBlockSectorsBeforeEnd &&
                         ReadAt(d.image, blockAt, kVersionBlockBytes, &block);
  const bool info = haveBlock && block.compare(0, 4, "boot") == 0;
  std::printf("\nVersions (version block at byte %llu): %s\n",
              static_cast<unsigned long long>(blockAt),
              info ? "present, begins with \"boot\"" : "absent, does not begin with \"boot\"");
  if (haveBlock) {
    std::printf("  %-4s  %-13s  %-6s  %s\n", "slot", "module", "tag", "version");
    for (const ModuleInfo &m : kModules) {
      const size_t at = 8 * static_cast<size_t>(m.slot);
      std::printf("  %-4d  %-13s  %-6s  %d\n", m.slot, m.name,
                  ("\"" + Printable(block.substr(at, 4)) + "\"").c_str(),
                  static_cast<int32_t>(Le32(block, at + 4)));
    }
  }
  std::string oem, serial;
  if (d.sectors > kOEMInfoSectorsBeforeEnd &&
      ReadAt(d.image, SectorBeforeEnd(d.sectors, kOEMInfoSectorsBeforeEnd), kOEMInfoRecordBytes,
             &oem)) {
    std::printf("  OEM project: \"%s\"\n", Printable(oem.substr(4)).c_str());
  }
  if (d.sectors > kSerialSectorsBeforeEnd &&
      ReadAt(d.image, SectorBeforeEnd(d.sectors, kSerialSectorsBeforeEnd), kSerialBytes, &serial)) {
    std::printf("  serial: \"%s\"\n", Printable(serial).c_str());
  }
}

// The table on the image, then the one the kernel last read.
void ShowPartitions(const Device &d) {
  std::string mbr;
  const bool haveMbr = ReadAt(d.image, 0, kMbrBytes, &mbr);
  const bool signed55 = haveMbr && static_cast<unsigned char>(mbr[kMbrSignatureAt]) == 0x55 &&
                        static_cast<unsigned char>(mbr[kMbrSignatureAt + 1]) == 0xAA;
  std::printf("\nPartition table on the image: %s\n",
              signed55 ? "signature 55 AA" : "no signature (no table)");
  if (haveMbr) {
    std::printf("  %-2s  %10s  %10s  %-4s  %s\n", "#", "start", "sectors", "type", "active");
    for (int i = 0; i < kMbrEntryCount; ++i) {
      const size_t e = kMbrFirstEntryAt + kMbrEntryBytes * static_cast<size_t>(i);
      std::printf("  %-2d  %10u  %10u  0x%02X  %s\n", i + 1, Le32(mbr, e + kMbrEntryFirstAt),
                  Le32(mbr, e + kMbrEntryCountAt), static_cast<unsigned char>(mbr[e + 4]),
                  static_cast<unsigned char>(mbr[e]) == 0x80 ? "yes" : "no");
    }
  }
  const std::string known = Slurp(d.root + "/devsim/partitions");
  std::printf("  the kernel's table (last read):%s\n", known.empty() ? " no partitions" : "");
  for (const std::string &line : Lines(known)) {
    unsigned n = 0, start = 0, count = 0;
    if (std::sscanf(line.c_str(), "%u %u %u", &n, &start, &count) == 3) {
      std::printf("  %-2u  %10u  %10u\n", n, start, count);
    }
  }
}

// The reboot flag now and each value echoed into it, then the LED's modes.
void ShowFlagAndLed(const Device &d) {
  std::printf("\nReboot flag: \"%s\"\n", Printable(Trim(Slurp(d.root + kRebootFlagFile))).c_str());
  std::vector<std::string> led, flag;
  for (const std::string &line : Lines(Slurp(d.root + "/log/echo"))) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string file = line.substr(0, space), value = line.substr(space + 1);
    if (file == kLedBrightnessFile) led.push_back(value + " " + LedMode(value));
    if (file == kRebootFlagFile) flag.push_back(value);
  }
  std::string flagHistory;
  for (const std::string &v : flag) flagHistory += (flagHistory.empty() ? "" : ", ") + v;
  std::printf("  written: %s\n", flagHistory.empty() ? "never" : flagHistory.c_str());
  std::printf("\nLED:%s\n", led.empty() ? " never set" : "");
  for (size_t i = 0; i < led.size(); ++i) std::printf("  %zu. %s\n", i + 1, led[i].c_str());
}

void ShowCommands(const Device &d) {
  const std::vector<std::string> commands = Lines(Slurp(d.root + "/log/commands"));
  std::printf("\nCommands: %zu\n", commands.size());
  if (!commands.empty()) std::printf("  %-6s  %s\n", "status", "command");
  for (const std::string &line : commands) {
    const size_t tab = line.find('\t');
    std::printf("  %-6s  %s\n", line.substr(0, tab).c_str(),
                tab == std::string::npos ? "" : line.substr(tab + 1).c_str());
  }
}

// The panel's refreshes by kind, and the number of runs.
void ShowRefreshesAndRuns(const Device &d) {
  int full = 0, area = 0, du = 0, lut = 0;
  for (const std::string &line : Lines(Slurp(d.root + "/log/eink"))) {
    const unsigned long request = std::strtoul(line.c_str(), nullptr, 10);
    full += request == EINK_REQ_UPDATE_FULL;
    area += request == EINK_REQ_UPDATE_AREA;
    du += request == EINK_REQ_UPDATE_AREA_DU;
    lut += request == EINK_REQ_UPDATE_AREA_LUT;
  }
  std::printf("\nRefreshes: %d (full %lu: %d, area %lu: %d, DU %lu: %d, LUT %lu: %d)\n",
              full + area + du + lut, EINK_REQ_UPDATE_FULL, full, EINK_REQ_UPDATE_AREA, area,
              EINK_REQ_UPDATE_AREA_DU, du, EINK_REQ_UPDATE_AREA_LUT, lut);
  const std::vector<std::string> runs = Lines(Slurp(d.root + "/devsim/runs"));
  std::printf("Runs: %zu\n", runs.size());
}

const cli::Command kShow = {
    "devsim",
    "show",
    "DIR",
    "The state of the device DIR: size, version block, OEM project and serial number,\n"
    "partition tables, reboot flag, LED, commands, panel refreshes and runs.",
    {{"json", 0, nullptr, "one JSON object (README: devsim show --json)"}}};

using json = nlohmann::ordered_json;

// The same facts as the text, for scripts.
json ShowJson(Device *d) {
  ReadSectors(d);
  json out;
  out["device"] = d->root;
  out["sectors"] = d->sectors;
  out["bytes"] = uint64_t{d->sectors} * kSectorSize;

  std::string block;
  const uint64_t blockAt = SectorBeforeEnd(d->sectors, kVersionBlockSectorsBeforeEnd);
  const bool haveBlock = d->sectors > kVersionBlockSectorsBeforeEnd &&
                         ReadAt(d->image, blockAt, kVersionBlockBytes, &block);
  json versions;
  versions["present"] = haveBlock && block.compare(0, 4, "boot") == 0;
  versions["at"] = blockAt;
  versions["entries"] = json::array();
  if (haveBlock) {
    for (const ModuleInfo &m : kModules) {
      const size_t at = 8 * static_cast<size_t>(m.slot);
      versions["entries"].push_back({{"slot", m.slot},
                                     {"module", m.name},
                                     {"tag", Printable(block.substr(at, 4))},
                                     {"version", static_cast<int32_t>(Le32(block, at + 4))}});
    }
  }
  out["versionBlock"] = versions;
  std::string oem, serial;
  const bool haveOem = d->sectors > kOEMInfoSectorsBeforeEnd &&
                       ReadAt(d->image, SectorBeforeEnd(d->sectors, kOEMInfoSectorsBeforeEnd),
                              kOEMInfoRecordBytes, &oem);
  out["project"] = haveOem ? json(Printable(oem.substr(4))) : json(nullptr);
  const bool haveSerial =
      d->sectors > kSerialSectorsBeforeEnd &&
      ReadAt(d->image, SectorBeforeEnd(d->sectors, kSerialSectorsBeforeEnd), kSerialBytes, &serial);
  out["serial"] = haveSerial ? json(Printable(serial)) : json(nullptr);

  std::string mbr;
  const bool haveMbr = ReadAt(d->image, 0, kMbrBytes, &mbr);
  json table;
  table["signature"] = haveMbr && static_cast<unsigned char>(mbr[kMbrSignatureAt]) == 0x55 &&
                       static_cast<unsigned char>(mbr[kMbrSignatureAt + 1]) == 0xAA;
  table["entries"] = json::array();
  for (int i = 0; haveMbr && i < kMbrEntryCount; ++i) {
    const size_t e = kMbrFirstEntryAt + kMbrEntryBytes * static_cast<size_t>(i);
    table["entries"].push_back({{"number", i + 1},
                                {"start", Le32(mbr, e + kMbrEntryFirstAt)},
                                {"sectors", Le32(mbr, e + kMbrEntryCountAt)},
                                {"type", static_cast<unsigned char>(mbr[e + 4])},
                                {"active", static_cast<unsigned char>(mbr[e]) == 0x80}});
  }
  out["partitionTable"] = table;
  json known = json::array();
  for (const std::string &line : Lines(Slurp(d->root + "/devsim/partitions"))) {
    unsigned n = 0, start = 0, count = 0;
    if (std::sscanf(line.c_str(), "%u %u %u", &n, &start, &count) == 3) {
      known.push_back({{"number", n}, {"start", start}, {"sectors", count}});
    }
  }
  out["kernelPartitions"] = known;

  out["rebootFlag"] = Printable(Trim(Slurp(d->root + kRebootFlagFile)));
  json flag = json::array(), led = json::array();
  for (const std::string &line : Lines(Slurp(d->root + "/log/echo"))) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string file = line.substr(0, space), value = line.substr(space + 1);
    if (file == kLedBrightnessFile) led.push_back({{"value", value}, {"mode", LedMode(value)}});
    if (file == kRebootFlagFile) flag.push_back(value);
  }
  out["rebootFlagWritten"] = flag;
  out["led"] = led;
  json commands = json::array();
  for (const std::string &line : Lines(Slurp(d->root + "/log/commands"))) {
    const size_t tab = line.find('\t');
    long long status = 0;
    const bool numeric = ParseInt(line.substr(0, tab), -1000000, 1000000, &status);
    commands.push_back({{"status", numeric ? json(status) : json(line.substr(0, tab))},
                        {"command", tab == std::string::npos ? "" : line.substr(tab + 1)}});
  }
  out["commands"] = commands;
  int full = 0, area = 0, du = 0, lut = 0;
  for (const std::string &line : Lines(Slurp(d->root + "/log/eink"))) {
    const unsigned long request = std::strtoul(line.c_str(), nullptr, 10);
    full += request == EINK_REQ_UPDATE_FULL;
    area += request == EINK_REQ_UPDATE_AREA;
    du += request == EINK_REQ_UPDATE_AREA_DU;
    lut += request == EINK_REQ_UPDATE_AREA_LUT;
  }
  out["refreshes"] = {
      {"total", full + area + du + lut}, {"full", full}, {"area", area}, {"du", du}, {"lut", lut}};
  out["runs"] = Lines(Slurp(d->root + "/devsim/runs")).size();
  return out;
}

}  // namespace

int Show(int argc, char **argv) {
  bool asJson = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kShow, argc, argv,
      [&](int, const char *) -> std::string {
        asJson = true;
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(kShow, "one DIR is needed");
  Device d;
  d.root = operands[0];
  d.image = d.root + kDiskDevice;
  if (!Exists(d.root + "/devsim/panel")) return Error(d.root + " is not a device folder");
  if (asJson) {
    std::printf("%s\n", ShowJson(&d).dump(2).c_str());
    return 0;
  }
  ShowSize(&d);
  ShowRecords(d);
  ShowPartitions(d);
  ShowFlagAndLed(d);
  ShowCommands(d);
  ShowRefreshesAndRuns(d);
  return 0;
}

}  // namespace devsim
