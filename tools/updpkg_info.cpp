// updpkg info [--json] DEVICE: what a device records, without a package: its
// size, version block, OEM project, serial number, partition table and map.
#include <cstdio>

#include "tools/cli.h"
#include "tools/device_reader.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_device_common.h"

namespace {

using updpkg_device::Device;
using updpkg_device::Flags;
using updpkg_device::ParseFlags;
using updpkg_device::ResolveDevice;

// Both forms are made from one Description, so they report the same facts. A device that cannot be
// described returns before anything is printed here, which is why the JSON status can be fixed at
// kExitOk.
int RunInfo(const Device &target, bool asJson) {
  device_reader::Description description;
  if (!device_reader::Describe("updpkg", target, &description)) return 1;
  if (asJson) {
    nlohmann::ordered_json out = device_reader::DescriptionJson(description);
    out["status"] = cli::kExitOk;
    printf("%s\n", out.dump(2).c_str());
  } else {
    device_reader::PrintDescription(description);
  }
  return cli::kExitOk;
}

int Info(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kInfo = {
    "updpkg",
    "info",
    "DEVICE",
    "What DEVICE (a device image or a devsim folder) records: size, version block,\n"
    "OEM project, serial number and partition table, and its map: where the updater\n"
    "writes each module and record on a disk of its size. No package needed.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg info --json)"}},
    Info};

namespace {

int Info(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  // The 1 is the number of operands info takes, so operands[0] is there once ParseFlags returns
  // -1.
  const int parsed = ParseFlags(updpkg::kInfo, argc, argv, 1, &flags, &operands);
  if (parsed >= 0) return parsed;
  // Runs before the device is resolved, so that a package given by mistake gets the hint to use
  // list and not a device error. Like ParseFlags, it gives -1 to go on.
  const int misplaced = updpkg_device::CheckOperands(updpkg::kInfo, operands);
  if (misplaced >= 0) return misplaced;
  Device device;
  if (!ResolveDevice(operands[0], &device)) return cli::kExitError;
  return RunInfo(device, flags.json);
}

}  // namespace
