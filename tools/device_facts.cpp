/*
 * Builds ordered JSON from the shared tables and constants alone, without opening a device or
 * needing a sector count. All() nests what the other three builders return, so a value changed in
 * a table or constant reaches the output with no edit here.
 */
#include "tools/device_facts.h"

#include "base/device_paths.h"
#include "storage/builtin_info.h"

namespace device_facts {

using json = nlohmann::ordered_json;

// Members come out in the order written, because ordered_json keeps insertion order.
json Module(const ModuleInfo &m) {
  return {{"slot", m.slot},          {"module", m.name},   {"tag", m.tag},
          {"tagBytes", m.tagLength}, {"target", m.target}, {"chunk", m.chunkSize}};
}

json VersionEntry() {
  return {{"bytes", kVersionEntryBytes},
          {"tagAt", kVersionEntryTagAt},
          {"tagBytes", kVersionEntryTagBytes},
          {"versionAt", kVersionEntryVersionAt},
          {"versionBytes", kVersionEntryVersionBytes}};
}

json Paths() {
  return {{"disk", kDiskDevice},
          {"fileSystemPartition", kFileSystemPartition},
          {"diskSize", kDiskSizeFile},
          {"framebuffer", kFramebufferDevice},
          {"led", kLedBrightnessFile},
          {"rebootFlag", kRebootFlagFile},
          {"card", kCardFolder},
          {"formatFlag", kFormatFlagFile},
          {"waveformConfig", kWaveformConfigFile},
          {"voltageFlag", kVoltageFlagFile}};
}

json All() {
  // Created as an array, because a default json value would stay null if nothing were pushed.
  json modules = json::array();
  for (const ModuleInfo &m : kModules) modules.push_back(Module(m));
  return {{"sectorBytes", kSectorSize},
          {"modules", modules},
          {"versionEntry", VersionEntry()},
          {"oemProjectMaxBytes", OEMProjectNameMaxBytes()},
          {"paths", Paths()}};
}

}  // namespace device_facts
