// The eight firmware modules and the map of the reserved tail.
//
// Seven modules live raw in the unpartitioned tail of /dev/mmcblk0, each at a
// fixed distance from the device's last byte; the file system fills partition
// 2. Every position is counted back from the end of the device, so nothing
// but its size in 512-byte sectors is needed to find them.
#pragma once

#include <cstdint>

enum ModuleSlot {
  kSlotBoot = 0,
  kSlotHardInfo = 1,
  kSlotOEMInfo = 2,
  kSlotRecKernel = 3,
  kSlotRecFileSystem = 4,
  kSlotKernel = 5,
  kSlotLogo = 6,
  kSlotFileSystem = 7,
  kModuleCount = 8,
};

struct ModuleInfo {
  int slot;
  const char *name;       // "Boot", "HardInfo", ...
  const char *tag;        // "boot", "hard", "oem", ...
  int tagLength;          // bytes of the 4-byte tag field that take part in matching
  const char *target;     // "/dev/mmcblk0" or "/dev/mmcblk0p2"
  uint32_t distance;      // bytes before the end of the device; 0 for the file system
  int chunkSize;          // copy and verify unit in bytes
  uint32_t regionLength;  // bytes up to the next region; 0 for the file system
};

// Rows in slot order; kModules[i].slot == i.
extern const ModuleInfo kModules[kModuleCount];

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kVersionBlockSectorsBeforeEnd = 2053;
constexpr uint32_t kSerialSectorsBeforeEnd = 2054;
constexpr uint32_t kOEMInfoSectorsBeforeEnd = 2056;
constexpr uint32_t kVersionBlockBytes = 64;
constexpr uint32_t kOEMInfoRecordBytes = 68;
constexpr uint32_t kSerialBytes = 128;
// The whole tail, from the start of the Logo region to the last sector.
constexpr uint32_t kTailSectors = 47112;

// Byte position of the sector n sectors before the end of a device of
// `sectors` sectors: (S - n) * 512. Up to 4 GiB the result is that of
// unsigned 32-bit arithmetic; above, it is the true 64-bit position.
uint64_t SectorBeforeEnd(uint32_t sectors, uint32_t n);

// Byte position of a region that begins `distance` bytes before the end:
// S * 512 - distance, with the same rule as above.
uint64_t RegionStart(uint32_t sectors, uint32_t distance);

// The module whose tag matches the start of the 4-byte field `word`, tried in
// slot order over each tag's own length, or nullptr.
const ModuleInfo *MatchTag(const char word[4]);

// The tag field of a module's compressed record: the module's tag with its
// first letter in upper case, NUL-padded ("Fs", "Kn", "Oem", "Boot"). Every
// tag of the table is lower case and compared with its case, so no reader
// takes a compressed record for a module.
void CompressedTag(const ModuleInfo &module, char out[4]);

// The module whose compressed tag field is exactly the 4 bytes of `word`,
// or nullptr.
const ModuleInfo *MatchCompressedTag(const char word[4]);
