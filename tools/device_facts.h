// What every device has, whatever its size, from the C++ tables alone: the
// sector size, the modules, the version block's entry layout, the OEM
// project name's limit and the device's paths. The device map (MapJson)
// carries them, and the build writes them into device_facts.json
// (device_facts_main.cpp) for the scripts that read scenarios before any
// device exists.
#pragma once

#include <nlohmann/json.hpp>

#include "storage/modules.h"

namespace device_facts {

// One module of kModules: `slot`, `module`, `tag`, `tagBytes` (the bytes
// matched), `target`, `chunk`.
nlohmann::ordered_json Module(const ModuleInfo &module);

// A version block entry: `bytes`, `tagAt`, `tagBytes`, `versionAt`,
// `versionBytes` (little-endian, signed).
nlohmann::ordered_json VersionEntry();

// `disk`, `fileSystemPartition`, `diskSize`, `framebuffer`, `led`,
// `rebootFlag`, `card`, `formatFlag`, `waveformConfig`, `voltageFlag`.
nlohmann::ordered_json Paths();

// `sectorBytes`, `modules` (in slot order), `versionEntry`,
// `oemProjectMaxBytes`, `paths`.
nlohmann::ordered_json All();

}  // namespace device_facts
