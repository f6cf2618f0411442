// updpkg info: what a device records, without a package.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/le.h"
#include "partition/layout.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/updpkg_device.h"
#include "tools/updpkg_device_common.h"

namespace {

using updpkg_device::BoundedText;
using updpkg_device::Device;
using updpkg_device::Flags;
using updpkg_device::LoadStore;
using updpkg_device::ParseFlags;
using updpkg_device::ResolveDevice;
using json = nlohmann::ordered_json;

// The serial number as text: up to its first NUL, unprintable bytes as \xNN.
std::string SerialText(const char *serial) {
  std::string text;
  for (size_t i = 0; i < kSerialBytes && serial[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(serial[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

int RunInfo(const Device &target, bool asJson) {
  BuiltinInfoGetter store;
  if (!LoadStore(target, &store)) return 1;
  int image = ::open(target.image.c_str(), O_RDONLY);
  unsigned char mbr[kMbrBytes] = {};
  const bool haveTable = image >= 0 && pread(image, mbr, sizeof(mbr), 0) == 512 &&
                         mbr[kMbrSignatureAt] == 0x55 && mbr[kMbrSignatureAt + 1] == 0xAA;
  if (image >= 0) ::close(image);
  const OEMInfoModule record = store.GetOEMInfoModule();
  const std::string project = BoundedText(record.project, sizeof(record.project));
  const std::string serial = SerialText(reinterpret_cast<const char *>(store.GetSN()));

  json out;
  out["device"] = target.path;
  out["image"] = target.image;
  out["devsimFolder"] = !target.folder.empty();
  out["sectors"] = target.sectors;
  out["bytes"] = uint64_t{target.sectors} * kSectorSize;
  out["versionBlock"] = store.HasBuiltinInfo() == 1;
  json versions = json::object();
  for (const ModuleInfo &m : kModules) versions[m.tag] = store.GetVersion(m.slot);
  out["versions"] = versions;
  out["project"] = project;
  out["serial"] = serial;
  json partitions = json::array();
  if (haveTable) {
    for (int k = 0; k < 4; ++k) {
      const unsigned char *e = mbr + kMbrFirstEntryAt + kMbrEntryBytes * k;
      json p;
      p["number"] = k + 1;
      p["type"] = e[4];
      p["start"] = GetLe32(e + kMbrEntryFirstAt);
      p["sectors"] = GetLe32(e + kMbrEntryCountAt);
      partitions.push_back(p);
    }
  }
  out["partitionTable"] = haveTable;
  out["partitions"] = partitions;
  if (asJson) {
    printf("%s\n", out.dump(2).c_str());
    return cli::kExitOk;
  }
  printf("device        %s%s\n", target.path.c_str(),
         target.folder.empty() ? "" : " (devsim folder)");
  printf("size          %" PRIu32 " sectors, %" PRIu64 " bytes\n", target.sectors,
         uint64_t{target.sectors} * kSectorSize);
  if (!store.HasBuiltinInfo()) {
    printf(
        "version block none (the updater finds no built-in info: versions, project and "
        "serial read as zero)\n");
  } else {
    printf("version block");
    for (const ModuleInfo &m : kModules) printf(" %s=%d", m.tag, store.GetVersion(m.slot));
    printf("\n");
  }
  printf("project       \"%s\"\n", project.c_str());
  printf("serial        \"%s\"\n", serial.c_str());
  if (!haveTable) {
    printf("partitions    none (no table)\n");
  } else {
    printf("partitions    #  type       start     sectors\n");
    for (const json &p : partitions) {
      printf("              %d  0x%02x %11u %11u\n", p["number"].get<int>(),
             p["type"].get<unsigned>(), p["start"].get<unsigned>(), p["sectors"].get<unsigned>());
    }
  }
  return cli::kExitOk;
}

const cli::Command kInfo = {
    "updpkg",
    "info",
    "DEVICE",
    "What DEVICE (a device image or a devsim folder) records: size, version block,\n"
    "OEM project, serial number and partition table. No package needed.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg info --json)"}}};

}  // namespace

int UpdpkgInfo(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  const int parsed = ParseFlags(kInfo, argc, argv, 1, &flags, &operands);
  if (parsed >= 0) return parsed;
  Device device;
  if (!ResolveDevice(operands[0], &device)) return cli::kExitError;
  return RunInfo(device, flags.json);
}
