#include "storage/modules.h"

#include <cstring>

#include "base/device_paths.h"

const ModuleInfo kModules[kModuleCount] = {
    // slot, name, tag, tag bytes, target, distance, chunk, region length
    {kSlotBoot, "Boot", "boot", 4, kDiskDevice, 0x46400, 512, 0x46400},
    {kSlotHardInfo, "HardInfo", "hard", 4, kDiskDevice, 0x100800, 512, 1490 * 512},
    {kSlotOEMInfo, "OEMInfo", "oem", 3, kDiskDevice, 0x101000, 512, 2 * 512},
    {kSlotRecKernel, "RecKernel", "rckn", 4, kDiskDevice, 0x501000, 512, 0x400000},
    {kSlotRecFileSystem, "RecFileSystem", "rcfs", 4, kDiskDevice, 0xF01000, 512, 0xA00000},
    {kSlotKernel, "Kernel", "kn", 2, kDiskDevice, 0x1501000, 512, 0x600000},
    {kSlotLogo, "Logo", "logo", 4, kDiskDevice, 0x1701000, 512, 0x200000},
    {kSlotFileSystem, "FileSystem", "fs", 2, kFileSystemPartition, 0, 0x40000, 0},
};

// A device of up to 4 GiB keeps the 32-bit result (which wraps at exactly
// 4 GiB and still comes out right); a larger one gets its true tail.
static uint64_t EndMinus(uint32_t sectors, uint64_t bytesBeforeEnd) {
  const uint64_t end = static_cast<uint64_t>(sectors) * kSectorSize;
  if (end <= 0x100000000ull) {
    return static_cast<uint32_t>(static_cast<uint32_t>(sectors) * kSectorSize -
                                 static_cast<uint32_t>(bytesBeforeEnd));
  }
  return end - bytesBeforeEnd;
}

uint64_t SectorBeforeEnd(uint32_t sectors, uint32_t n) {
  return EndMinus(sectors, static_cast<uint64_t>(n) * kSectorSize);
}

uint64_t RegionStart(uint32_t sectors, uint32_t distance) { return EndMinus(sectors, distance); }

const ModuleInfo *MatchTag(const char word[4]) {
  for (const ModuleInfo &m : kModules) {
    if (std::strncmp(word, m.tag, m.tagLength) == 0) return &m;
  }
  return nullptr;
}

void CompressedTag(const ModuleInfo &module, char out[4]) {
  std::memset(out, 0, 4);
  std::memcpy(out, module.tag, std::strlen(module.tag));
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
}

const ModuleInfo *MatchCompressedTag(const char word[4]) {
  for (const ModuleInfo &m : kModules) {
    char tag[4];
    CompressedTag(m, tag);
    if (std::memcmp(word, tag, sizeof tag) == 0) return &m;
  }
  return nullptr;
}
