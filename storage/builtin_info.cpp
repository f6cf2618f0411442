#include "storage/builtin_info.h"

#include <cstddef>
#include <cstring>

#include "base/device_paths.h"
#include "display/display.h"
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

namespace {

// A record of the tail that the store reads, with the names its failure
// is told by.
struct TailRecord {
  const char *name;   // in the log line
  const char *panel;  // on the panel
  uint32_t sectorsBeforeEnd;
  uint32_t bytes;
};
const TailRecord kVersionRecord = {"the version block", "version", kVersionBlockSectorsBeforeEnd,
                                   kVersionBlockBytes};
const TailRecord kOEMRecord = {"the OEM info record", "OEM info", kOEMInfoSectorsBeforeEnd,
                               kOEMInfoRecordBytes};
const TailRecord kSerialRecord = {"the serial number", "serial", kSerialSectorsBeforeEnd,
                                  kSerialBytes};

// The record's bytes could not be had: told apart by how, for the log.
int RecordUnreadable(const TailRecord &record, bool reached, long got) {
  if (!reached) {
    printf("\n\n!!!!!!!!!  ERROR : cannot read %s: its sector cannot be reached !!!!!\n\n",
           record.name);
  } else if (got < 0) {
    printf("\n\n!!!!!!!!!  ERROR : cannot read %s: a read failed !!!!!\n\n", record.name);
  } else {
    printf("\n\n!!!!!!!!!  ERROR : cannot read %s: %ld of %u bytes !!!!!\n\n", record.name, got,
           record.bytes);
  }
  epd_display("!  ERROR: %s read failed!  !\n", record.panel);
  return kErrInfoUnreadable;
}

// Reads a record other than the version block, which prints its own steps.
int ReadRecord(int device, uint32_t sectors, const TailRecord &record, void *into) {
  const uint64_t at = SectorBeforeEnd(sectors, record.sectorsBeforeEnd);
  if (os::lseek(device, static_cast<int64_t>(at), SEEK_SET) != static_cast<int64_t>(at)) {
    return RecordUnreadable(record, false, 0);
  }
  const long got = os::read(device, into, record.bytes);
  if (got != static_cast<long>(record.bytes)) return RecordUnreadable(record, true, got);
  return 1;
}

}  // namespace

int BuiltinInfoGetter::_GetBuiltinInfo() {
  ScopedFd device(os::open(kDiskDevice, O_RDONLY));
  if (device.get() < 0) {
    printf("open %s failed !\n", kDiskDevice);
    epd_display("!  ERROR: %s read failed!  !\n", kVersionRecord.panel);
    return kErrOpen;
  }
  // Read into copies: a load that fails leaves the store as it was.
  const uint64_t blockAt = SectorBeforeEnd(sectorCount, kVersionBlockSectorsBeforeEnd);
  int64_t at = os::lseek(device.get(), static_cast<int64_t>(blockAt), SEEK_SET);
  printf("seek ret = %u\n", static_cast<uint32_t>(at));
  // A device that stays where it stood would give sector 0 for the block.
  if (at != static_cast<int64_t>(blockAt)) return RecordUnreadable(kVersionRecord, false, 0);
  VersionModule block;
  long got = os::read(device.get(), &block, kVersionBlockBytes);
  printf("read ret = %d\n", static_cast<int>(got));
  if (got != static_cast<long>(kVersionBlockBytes)) {
    return RecordUnreadable(kVersionRecord, true, got);
  }

  // Only a block that was read and lacks "boot" is a blank device.
  if (std::memcmp(block.entry[kSlotBoot].tag, "boot", 4) != 0) {
    printf("\n********* There is nothing in it! ***********\n");
    versionBlock = block;
    infoPresent = 0;
    return 1;
  }
  printf("\n******   I find some info in it! **********\n");
  OEMInfoModule oem;
  char serial[kSerialBytes];
  int rc = ReadRecord(device.get(), sectorCount, kOEMRecord, &oem);
  if (rc == 1) rc = ReadRecord(device.get(), sectorCount, kSerialRecord, serial);
  if (rc != 1) return rc;
  versionBlock = block;
  oemInfoRecord = oem;
  std::memcpy(serialNumber, serial, sizeof serial);
  infoPresent = 1;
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
