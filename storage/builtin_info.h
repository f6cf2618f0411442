// The built-in info store and the verified module writer.
//
// BuiltinInfoGetter is the updater's picture of what the device records about
// its firmware in the reserved tail of /dev/mmcblk0 (storage/modules.h): the
// version block, the OEM info record and the serial number. It keeps no link to
// the device: every operation that touches it opens, works and closes again.
// The same class carries the writer that copies a module from the package to
// its region, reading every chunk back and comparing it before going on.
//
// Results are ints: 1 on success, else one of the negative codes below, passed
// up unchanged (base/results.h). All messages go to standard output; the short texts meant for
// the person at the device go to the panel through epd_display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/results.h"  // kErrOpen, the writer's -16 to -21, the load's -22
#include "storage/modules.h"
#include "storage/payload_digests.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the records are kept in memory in their little-endian device layout");

// The OEM info record: the first 68 bytes of the OEMInfo region, and also the
// layout of the OEM info data that a package carries.
class OEMInfoModule {
 public:
  OEMInfoModule();  // all 68 bytes zero

  char reserved[4];  // not interpreted
  char project[64];  // project name, ended by a NUL within the field
};
static_assert(sizeof(OEMInfoModule) == kOEMInfoRecordBytes, "OEM info record layout");

// The longest project name the record holds: its field less the NUL that
// ends it. Every tool that takes a project name checks it against this.
constexpr size_t OEMProjectNameMaxBytes() { return sizeof(OEMInfoModule::project) - 1; }

class BuiltinInfoGetter {
 public:
  // The version block, exactly as it lies at the start of its sector: eight
  // entries in slot order, each a 4-byte tag field and a signed version.
  class VersionModule {
   public:
    VersionModule();  // all 64 bytes zero

    struct Entry {
      char tag[4];
      int32_t version;
    };
    Entry entry[kModuleCount];
  };

  // Zero records, no info present, sector count 0. Touches no device.
  BuiltinInfoGetter();

  // Sector count 0: -1, nothing printed or changed. Otherwise keeps the count
  // and returns _GetBuiltinInfo().
  int Init(unsigned sectors);
  // Loads the version block, and the OEM record and serial number when the
  // block begins with "boot"; a block that was read whole without "boot" is
  // a blank device. 1; -1 when /dev/mmcblk0 cannot be opened; -22 when a
  // record's sector cannot be reached or its read fails or is short, with a
  // line naming the record and a panel text. On a failure the store is
  // unchanged. The version block's seek and read are printed.
  int _GetBuiltinInfo();
  // 1 when the version-block sector began with "boot" at the last load.
  int HasBuiltinInfo() const { return infoPresent; }

  // The version block as last loaded (or set), tags as they lie.
  const VersionModule &GetVersionBlock() const { return versionBlock; }
  // Versions held in memory, by slot (ModuleSlot).
  int GetVersion(int slot) const { return versionBlock.entry[slot].version; }
  int SetVersion(int slot, int version) {
    versionBlock.entry[slot].version = version;
    return 1;
  }
  int GetBootVersion() const { return GetVersion(kSlotBoot); }
  int GetHardInfoVersion() const { return GetVersion(kSlotHardInfo); }
  int GetOEMInfoVersion() const { return GetVersion(kSlotOEMInfo); }
  int GetRecKernelVersion() const { return GetVersion(kSlotRecKernel); }
  int GetRecFileSystemVersion() const { return GetVersion(kSlotRecFileSystem); }
  int GetKernelVersion() const { return GetVersion(kSlotKernel); }
  int GetLogoVersion() const { return GetVersion(kSlotLogo); }
  int GetFileSystemVersion() const { return GetVersion(kSlotFileSystem); }
  // Setters change memory only and always return 1; UpdateVersion persists.
  int SetBootVersion(int v) { return SetVersion(kSlotBoot, v); }
  int SetHardInfoVersion(int v) { return SetVersion(kSlotHardInfo, v); }
  int SetOEMInfoVersion(int v) { return SetVersion(kSlotOEMInfo, v); }
  int SetRecKernelVersion(int v) { return SetVersion(kSlotRecKernel, v); }
  int SetRecFileSystemVersion(int v) { return SetVersion(kSlotRecFileSystem, v); }
  int SetKernelVersion(int v) { return SetVersion(kSlotKernel, v); }
  int SetLogoVersion(int v) { return SetVersion(kSlotLogo, v); }
  int SetFileSystemVersion(int v) { return SetVersion(kSlotFileSystem, v); }

  // The store's own 128 bytes, not a copy.
  char *GetSN() { return serialNumber; }
  const char *GetSN() const { return serialNumber; }
  // A copy; changing it leaves the store as it is.
  OEMInfoModule GetOEMInfoModule() const { return oemInfoRecord; }

  // Stamps the eight tags over their own byte counts (bytes 19, 42, 43, 58 and
  // 59 keep what they hold) and writes the 64-byte block to its sector. 1, or
  // -1 when the device cannot be opened, the sector cannot be reached or the
  // device is not sectorCount sectors long (nothing is written then), or the
  // write fails or is short or cannot be flushed. On
  // 1 the block is on the medium: the writer has flushed every module before.
  int UpdateVersion();

  // Copies `length` bytes from `package` (positioned at the payload, read
  // once, onward from there) to the module's place, writing only bytes it
  // holds in memory and has checked. A tail module is read whole first; the
  // file system in windows of a few MiB. Given `digests.blocks`, each block
  // must have its digest before any byte of it is written (a tail module:
  // all of them before any byte of the module); else given `digests.whole`,
  // the payload must have it (a tail module: before any byte is written; the
  // file system: before its last window is). Each chunk is written, read
  // back and compared; then each window (a tail module: the module) is
  // flushed, its cached pages dropped and it is read from the medium and
  // compared with the bytes in memory. On 1 the module is on the medium.
  // Given `digests.held` too, the blocks it marks are taken as on the medium
  // already (FindHeldBlocks found them there): they are skipped in the
  // package, not written, and count as done in the progress.
  // The module must fit its region: the tail region's length, or for the file
  // system the size of /dev/mmcblk0p2. Results: 1; -1 target cannot be opened
  // (silently); -16 read-back or medium differs, or a flush failed; -17
  // package too short; -18 module longer than its region; -19 no memory; -20
  // region beyond the device, or a device that is not sectorCount sectors
  // long; -21 the package gave bytes its manifest does not vouch for. On -17
  // and -21 nothing of the window that failed is written (of a tail module:
  // nothing at all); on -16 the chunks before the failing one stay written;
  // on -18, -19 and -20 nothing is written.
  // Memory: at most the largest tail region and 1 MiB more, whatever the
  // module's length.
  int UpdateModule(const ModuleInfo &module, FILE *package, int length,
                   const PayloadDigests &digests = PayloadDigests());
  // The medium pass of a module with a block table: which of the blocks of
  // `length` bytes whose SHA-256s are `blockDigests` (BlockDigestCount of
  // them) its region already holds, found by one sequential read of the
  // medium (its cached pages dropped first). held[i] becomes 1 for a block
  // the medium holds, else 0; a region the device cannot give whole holds
  // nothing past where it ends. Writes nothing and prints nothing. Returns
  // the number of held blocks; -1 when the target cannot be opened, -19 no
  // memory, -20 a device that is not sectorCount sectors long (held all 0).
  //
  // Given `lacking`, each block the medium lacks is handed to it: Lacks(i)
  // as soon as the pass finds block i lacking, so that its reading from
  // elsewhere can begin, and Check(i), in block order, while the medium's
  // next block is read and hashed. Every lacking block is checked before the
  // pass returns a count, even one where the medium cannot be read; a Check
  // other than 1 ends the pass, its result in `*checked` (else 1). On a
  // negative result nothing was handed over.
  class LackingBlocks {
   public:
    virtual void Lacks(int64_t block) = 0;
    virtual int Check(int64_t block) = 0;

   protected:
    ~LackingBlocks() = default;
  };
  int FindHeldBlocks(const ModuleInfo &module, int length, const unsigned char *blockDigests,
                     unsigned char *held, LackingBlocks *lacking = nullptr,
                     int *checked = nullptr) const;
  // The writer's rule for the room of a module: bytes it may take at its
  // place, the tail region's length, or for the file system the size of its
  // partition as the device reports it; -1 when the target cannot be opened
  // to measure it.
  int64_t RegionLimit(const ModuleInfo &module) const;
  int UpdateBoot(FILE *package, int length) { return UpdateOf(kSlotBoot, package, length); }
  int UpdateHardInfo(FILE *package, int length) { return UpdateOf(kSlotHardInfo, package, length); }
  int UpdateOEMInfo(FILE *package, int length) { return UpdateOf(kSlotOEMInfo, package, length); }
  int UpdateRecKernel(FILE *package, int length) {
    return UpdateOf(kSlotRecKernel, package, length);
  }
  int UpdateRecFileSystem(FILE *package, int length) {
    return UpdateOf(kSlotRecFileSystem, package, length);
  }
  int UpdateKernel(FILE *package, int length) { return UpdateOf(kSlotKernel, package, length); }
  int UpdateLogo(FILE *package, int length) { return UpdateOf(kSlotLogo, package, length); }
  int UpdateFileSystem(FILE *package, int length) {
    return UpdateOf(kSlotFileSystem, package, length);
  }

  // The general copy: `distanceFromEnd` bytes before the end of /dev/mmcblk0,
  // or byte 0 of `devicePath` when it is 0. Makes no region test; the file
  // system's percentages are shown when `chunkSize` is 256 KiB.
  int _UpdateModule(const char *devicePath, uint32_t distanceFromEnd, FILE *package, int length,
                    int chunkSize, const PayloadDigests &digests = PayloadDigests());

 private:
  int UpdateOf(int slot, FILE *package, int length) {
    return UpdateModule(kModules[slot], package, length);
  }
  // Whether the open device is exactly sectorCount sectors long. Every tail
  // position is counted back from its end: a count that is not the device's
  // (a size file that could not be read gives 0, which wraps to 4 GiB) would
  // put the modules and the version block inside partition 1 of a larger one.
  bool _CountIsTheDevice(int device) const;

  VersionModule versionBlock;
  OEMInfoModule oemInfoRecord;
  int32_t infoPresent;
  uint32_t sectorCount;
  char serialNumber[kSerialBytes];
};

// A version block entry's byte places, for what writes or reads a block
// without the store (devsim, the device map). The version is little-endian.
using VersionEntry = BuiltinInfoGetter::VersionModule::Entry;
constexpr size_t kVersionEntryBytes = sizeof(VersionEntry);
constexpr size_t kVersionEntryTagAt = offsetof(VersionEntry, tag);
constexpr size_t kVersionEntryTagBytes = sizeof(VersionEntry::tag);
constexpr size_t kVersionEntryVersionAt = offsetof(VersionEntry, version);
constexpr size_t kVersionEntryVersionBytes = sizeof(VersionEntry::version);
static_assert(kVersionEntryBytes * kModuleCount <= kVersionBlockBytes,
              "the version block holds an entry a module");

// Size of /dev/mmcblk0 in 512-byte sectors, set once by the run sequence.
extern int g_mmcblk;
// The run's one store; created, loaded and destroyed by the run sequence.
extern BuiltinInfoGetter *g_builtinInfo;
