#include "storage/builtin_info.h"

#include <cstddef>
#include <cstring>

#include "base/device_paths.h"
#include "platform/os.h"
#include "storage/page_cache.h"
#include "storage/scoped_fd.h"

int g_mmcblk = 0;
BuiltinInfoGetter *g_builtinInfo = nullptr;

OEMInfoModule::OEMInfoModule() {
  std::memset(reserved, 0, sizeof(reserved));
  std::memset(project, 0, sizeof(project));
}

BuiltinInfoGetter::VersionModule::VersionModule() { std::memset(entry, 0, sizeof(entry)); }

BuiltinInfoGetter::BuiltinInfoGetter() : infoPresent(0), sectorCount(0) {
  // The block is read and written as one piece, so its layout is the device's.
  static_assert(sizeof(VersionModule) == kVersionBlockBytes, "version block layout");
  static_assert(offsetof(VersionModule, entry[kSlotOEMInfo].version) == 20, "entry layout");
  static_assert(offsetof(BuiltinInfoGetter, versionBlock) == 0 &&
                    offsetof(BuiltinInfoGetter, oemInfoRecord) == 64 &&
                    offsetof(BuiltinInfoGetter, infoPresent) == 132 &&
                    offsetof(BuiltinInfoGetter, sectorCount) == 136 &&
                    offsetof(BuiltinInfoGetter, serialNumber) == 140,
                "field order");
  std::memset(serialNumber, 0, sizeof(serialNumber));
}

int BuiltinInfoGetter::Init(unsigned sectors) {
  if (sectors == 0) return kErrOpen;
  sectorCount = sectors;
  return _GetBuiltinInfo();
}

int BuiltinInfoGetter::_GetBuiltinInfo() {
  ScopedFd device(os::open(kDiskDevice, O_RDONLY));
  if (device.get() < 0) {
    printf("open %s failed !\n", kDiskDevice);
    return kErrOpen;
  }
  int64_t at = os::lseek(device.get(), SectorBeforeEnd(sectorCount, kVersionBlockSectorsBeforeEnd),
                         SEEK_SET);
  printf("seek ret = %u\n", static_cast<uint32_t>(at));
  long got = os::read(device.get(), &versionBlock, kVersionBlockBytes);
  printf("read ret = %d\n", static_cast<int>(got));

  // The Boot entry's whole 4-byte tag field.
  if (std::memcmp(versionBlock.entry[kSlotBoot].tag, kModules[kSlotBoot].tag,
                  sizeof versionBlock.entry[kSlotBoot].tag) == 0) {
    printf("\n******   I find some info in it! **********\n");
    infoPresent = 1;
    os::lseek(device.get(), SectorBeforeEnd(sectorCount, kOEMInfoSectorsBeforeEnd), SEEK_SET);
    os::read(device.get(), &oemInfoRecord, kOEMInfoRecordBytes);
    os::lseek(device.get(), SectorBeforeEnd(sectorCount, kSerialSectorsBeforeEnd), SEEK_SET);
    os::read(device.get(), serialNumber, kSerialBytes);
  } else {
    printf("\n********* There is nothing in it! ***********\n");
    infoPresent = 0;
  }
  return 1;
}

int BuiltinInfoGetter::UpdateVersion() {
  ScopedFd device(os::open(kDiskDevice, O_RDWR));
  if (device.get() < 0) {
    printf("update version failed.\n");
    return kErrOpen;
  }
  const uint64_t sector = SectorBeforeEnd(sectorCount, kVersionBlockSectorsBeforeEnd);
  int64_t at = os::lseek(device.get(), static_cast<int64_t>(sector), SEEK_SET);
  printf("seek ret = %u\n", static_cast<uint32_t>(at));
  // The block must not land where the device happens to stand (byte 0), nor
  // where a count that is not the device's puts it.
  if (at < 0 || static_cast<uint64_t>(at) != sector || !_CountIsTheDevice(device.get())) {
    printf("update version failed.\n");
    return kErrOpen;
  }

  // Only each tag's own bytes: the rest of its field keeps what the block held.
  for (const ModuleInfo &m : kModules) {
    std::memcpy(versionBlock.entry[m.slot].tag, m.tag, m.tagLength);
  }
  long wrote = os::pwrite(device.get(), &versionBlock, kVersionBlockBytes, at);
  printf("write ret = %d \n", static_cast<int>(wrote));
  if (wrote != static_cast<long>(kVersionBlockBytes)) return kErrOpen;
  // On the medium before the reboot flag is set and the device restarts, and
  // read back from there: a medium that takes a write and keeps the old bytes
  // would otherwise pass for one that recorded the versions.
  VersionModule onMedium;
  if (os::fdatasync(device.get()) != 0 ||
      DropCachedPages(device.get(), at, kVersionBlockBytes) != 0 ||
      os::pread(device.get(), &onMedium, kVersionBlockBytes, at) !=
          static_cast<long>(kVersionBlockBytes) ||
      std::memcmp(&onMedium, &versionBlock, kVersionBlockBytes) != 0) {
    printf("update version failed.\n");
    return kErrOpen;
  }
  return 1;
}
