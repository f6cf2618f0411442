#include "updater/package_gate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/device_paths.h"
#include "base/results.h"
#include "display/display.h"
#include "package/compressed_package.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "partition/mbr_table.h"
#include "platform/os.h"
#include "storage/block_frames.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "updater/update_rules.h"

namespace {

// Same length as the panel's other one-line errors.
constexpr char kDamagedPanel[] = "!  ERROR: package damaged!  !\n";
constexpr char kRefusedPanel[] = "!  ERROR: package refused!  !\n";
constexpr char kUnreadablePanel[] = "!  ERROR: card read failed!  !\n";
constexpr char kShortPanel[] = "!  ERROR: package too short!  !\n";

// The reader's record of every slot is the manifest's last entry for it: the
// update writes what the reader noted, and the check vouched for the
// manifest's entries.
// Compressed records are never the reader's: it must have found none.
// Otherwise the package is damaged, with its line and panel.
bool ReaderAgrees(const Manifest &m) {
  const ManifestEntry *last[kModuleCount] = {};
  for (int i = 0; i < m.count && !m.IsCompressed(); ++i) last[m.ModuleOf(i)->slot] = &m.entries[i];
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const UpdatePackageInfoGetter::Package &r = g_updatePackageInfo->GetRecord(slot);
    const ManifestEntry *e = last[slot];
    const bool same = e == nullptr
                          ? r.version == 0 && r.size == 0 && r.offset == 0
                          : r.version == e->version && r.size == e->size && r.offset == e->offset;
    if (!same) {
      printf(
          "package damaged: the reader found %s version %d size %d at offset %d, the manifest %s "
          "version %d size %d at offset %d\n",
          kModules[slot].tag, r.version, r.size, r.offset,
          e ? "lists" : "has no such record:", e ? e->version : 0, e ? e->size : 0,
          e ? e->offset : 0);
      epd_display(kDamagedPanel);
      return false;
    }
  }
  return true;
}

// Bytes after the last whole record too few for a record's header: a record
// cut inside its header, whose module would pass for absent. Zero bytes are
// padding, which a stored package may carry.
int StubAfterTheRecords() {
  const UpdatePackageInfoGetter::Tail &tail = g_updatePackageInfo->GetTail();
  bool padding = true;
  for (int i = 0; i < tail.bytes; ++i) padding = padding && tail.data[i] == 0;
  if (padding) return 1;
  printf("\n\n!!!!!!!!!  ERROR : package ends early: %d bytes at offset %" PRId64
         " after the last record, fewer than a record header's %d: %s !!!!!\n\n",
         tail.bytes, tail.at, kRecordHeadBytes,
         HexText(tail.data, static_cast<size_t>(tail.bytes)).text);
  epd_display(kShortPanel);
  return kErrShortPackage;
}

int64_t StreamEnd(FILE *package) {
  if (fseeko(package, 0, SEEK_END) != 0) return -1;
  return ftello(package);
}

// The update's own walk, without its lines and writes: every payload it
// would write must lie wholly inside the file. A payload cut short would
// otherwise be noticed only at its short chunk, after the module's earlier
// chunks had overwritten the old firmware, and again on every later run.
// After a first-stage stop it walks again as the next run would, with the
// versions (and OEM record) that this run records: a record of the second
// stage cut short must not be found after the first stage has committed.
// With `refuseDowngrades` a module older than the device's is refused.
class BoundsWalker final : public UpdateWalker {
 public:
  // `stored`: each slot's bytes in the file where they are not its size
  // (compressed), or nullptr. With `writes`, only notes the slots either
  // stage writes there, with neither a test nor a line.
  BoundsWalker(int factoryMode, int64_t end, bool refuseDowngrades, const int64_t *stored,
               bool *writes = nullptr)
      : factoryMode_(factoryMode), end_(end), refuseDowngrades_(refuseDowngrades), writes_(writes) {
    for (int slot = 0; slot < kModuleCount; ++slot) stored_[slot] = stored ? stored[slot] : -1;
    for (int slot = 0; slot < kModuleCount; ++slot)
      versions_[slot] = g_builtinInfo->GetVersion(slot);
    oemRecord_ = g_builtinInfo->GetOEMInfoModule();
  }

  void BeginStage(const UpdateStage &) override {}

  UpdateDecision Decide(int index) override {
    const UpdateStep &step = kUpdateSteps[index];
    const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(step.slot);
    const int builtinVersion = versions_[step.slot];
    if (step.rule == UpdateRule::kOEM) {
      return DecideOEM(factoryMode_, record.size, builtinVersion, record.version, oemRecord_,
                       g_updatePackageInfo->GetOEMInfoData())
          .decision;
    }
    return DecideByVersion(step.rule, factoryMode_, record.size, builtinVersion, record.version);
  }

  void Skip(int) override {}

  int Write(int index) override {
    const int slot = kUpdateSteps[index].slot;
    const UpdatePackageInfoGetter::Package &record = g_updatePackageInfo->GetRecord(slot);
    if (writes_ != nullptr) {
      writes_[slot] = true;
    } else if (refuseDowngrades_ && !factoryMode_ && record.version < versions_[slot]) {
      printf("package refused: %s version %d is older than the device's %d\n", kModules[slot].name,
             record.version, versions_[slot]);
      epd_display(kRefusedPanel);
      return kErrPackageDamaged;
    } else {
      const int64_t bytes = stored_[slot] >= 0 ? stored_[slot] : record.size;
      if (end_ < 0 || static_cast<int64_t>(record.offset) + bytes > end_) {
        printf("\n\n!!!!!!!!!  ERROR : package ends early: %s needs %" PRId64
               " bytes from offset %d, the file has %" PRId64 " !!!!!\n\n",
               kModules[slot].name, bytes, record.offset, end_);
        epd_display(kShortPanel);
        return kErrShortPackage;
      }
    }
    versions_[slot] = record.version;
    if (slot == kSlotOEMInfo) {
      // The written OEM record is the payload's first bytes.
      const char *data = g_updatePackageInfo->GetOEMInfoData();
      oemRecord_ = OEMInfoModule();
      if (data != nullptr) {
        const int64_t size = record.size;
        std::memcpy(static_cast<void *>(&oemRecord_), data,
                    size < static_cast<int64_t>(sizeof oemRecord_) ? static_cast<size_t>(size)
                                                                   : sizeof oemRecord_);
      }
    }
    return 1;
  }

 private:
  int factoryMode_;
  int64_t end_;
  bool refuseDowngrades_;
  bool *writes_;
  int versions_[kModuleCount];
  int64_t stored_[kModuleCount];
  OEMInfoModule oemRecord_;
};

// The card files the checked manifest vouches for, on a build with keys.
struct VouchedCardFiles {
  bool keyed = false;
  int count = 0;
  CardFileEntry files[kManifestMaxCardFiles] = {};
};
VouchedCardFiles g_cardFiles;

// Whether the file system's bytes read now lie where the writer will write
// them: the medium's partition table already puts partition 2 where the
// partition step does, and the kernel's partition 2 is that one (its size,
// and its first bytes those of the disk at that place), so that re-reading
// the table cannot move it.
bool TableKeepsFileSystem() {
  if (!LayoutWritten(static_cast<uint32_t>(g_mmcblk))) return false;
  const PartitionSpan want = PartitionLayout(static_cast<uint32_t>(g_mmcblk)).part[1];
  constexpr size_t kProbe = 64 * 1024;
  std::unique_ptr<unsigned char[]> disk(new (std::nothrow) unsigned char[2 * kProbe]);
  if (!disk) return false;
  unsigned char *part = disk.get() + kProbe;
  const int d = os::open(kDiskDevice, O_RDONLY);
  if (d < 0) return false;
  bool same = os::pread(d, disk.get(), kMbrBytes, 0) == static_cast<long>(kMbrBytes);
  const MbrTable table = ParseMbr(disk.get());
  same = same && table.signature && table.entry[1].first == want.first &&
         table.entry[1].count == want.count &&
         os::pread(d, disk.get(), kProbe, int64_t{want.first} * kSectorSize) ==
             static_cast<long>(kProbe);
  os::close(d);
  if (!same) return false;
  const int p = os::open(kModules[kSlotFileSystem].target, O_RDONLY);
  if (p < 0) return false;
  same = os::lseek(p, 0, SEEK_END) == int64_t{want.count} * kSectorSize &&
         os::pread(p, part, kProbe, 0) == static_cast<long>(kProbe) &&
         std::memcmp(part, disk.get(), kProbe) == 0;
  os::close(p);
  return same;
}

// The card's blocks the medium lacks, each checked against the block table
// (of a compressed package, its frame against the frame table). The kernel
// is asked to read a block ahead as soon as the medium pass finds it
// lacking, so that the card's read runs while the medium is read; a hint,
// which a stream without a descriptor only loses.
class CardBlocks final : public BuiltinInfoGetter::LackingBlocks {
 public:
  CardBlocks(FILE *package, const Manifest &m, int index, unsigned char *buffer,
             ManifestCheck *check)
      : package_(package), m_(m), index_(index), buffer_(buffer), check_(check) {}

  // The frames' offsets in the package, for a compressed payload.
  bool Ready() {
    if (!m_.IsCompressed()) return true;
    const int64_t blocks = BlockDigestCount(m_.entries[index_].size);
    frameAt_.reset(new (std::nothrow) int64_t[static_cast<size_t>(blocks) + 1]);
    if (!frameAt_) return false;
    frameAt_[0] = m_.entries[index_].offset;
    const unsigned char *frames = m_.FramesOf(index_);
    for (int64_t b = 0; b < blocks; ++b) {
      frameAt_[b + 1] = frameAt_[b] + FrameLength(frames + b * kFrameEntryBytes);
    }
    return true;
  }
  void Lacks(int64_t block) override {
    const ManifestEntry &e = m_.entries[index_];
    const int fd = fileno(package_);
    if (fd < 0) return;
    if (frameAt_) {
      os::posix_fadvise(fd, frameAt_[block], frameAt_[block + 1] - frameAt_[block],
                        POSIX_FADV_WILLNEED);
      return;
    }
    const int64_t at = block * kBlockDigestBlockBytes;
    if (at < e.size) {
      os::posix_fadvise(fd, e.offset + at, std::min<int64_t>(kBlockDigestBlockBytes, e.size - at),
                        POSIX_FADV_WILLNEED);
    }
  }
  int Check(int64_t block) override {
    if (frameAt_) {
      return CheckPayloadFrame(package_, m_, index_, block, frameAt_[block], buffer_, check_);
    }
    return CheckPayloadBlock(package_, m_, index_, block, buffer_, check_);
  }
  // Every block of the entry, without a medium pass.
  int CheckAll() {
    for (int64_t b = 0; b < BlockDigestCount(m_.entries[index_].size); ++b) {
      const int rc = Check(b);
      if (rc != 1) return rc;
    }
    return 1;
  }

 private:
  FILE *package_;
  const Manifest &m_;
  int index_;
  unsigned char *buffer_;
  ManifestCheck *check_;
  std::unique_ptr<int64_t[]> frameAt_;
};

// The medium pass and the check of the card's bytes the run uses: for every
// slot either stage writes, the blocks the medium lacks are read from the
// card and checked against the block table; `held` (one byte a digest of the
// table) marks the others. 1, or the check's failure with its reason.
int CheckUsedBlocks(int factoryMode, FILE *package, const Manifest &m, unsigned char *held,
                    bool *heldKnown, ManifestCheck *check) {
  bool writes[kModuleCount] = {};
  BoundsWalker collect(factoryMode, 0, false, nullptr, writes);
  if (WalkUpdate(factoryMode, &collect).end == UpdateEnd::kFirstStageStop) {
    WalkUpdate(factoryMode, &collect);
  }
  int last[kModuleCount];
  std::fill(last, last + kModuleCount, -1);
  int64_t first[kModuleCount] = {};
  int64_t block = 0;
  for (int i = 0; i < m.count; ++i) {
    const int slot = m.ModuleOf(i)->slot;
    last[slot] = i;
    first[slot] = block;
    block += BlockDigestCount(m.entries[i].size);
  }
  // A block, or a frame of one.
  const int room = m.IsCompressed() ? kMaxFrameBytes : kBlockDigestBlockBytes;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[room]);
  if (!buffer) {
    snprintf(check->message, sizeof check->message, "no memory for a block of %d bytes", room);
    return kErrNoMemory;
  }
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const int index = last[slot];
    if (!writes[slot] || index < 0) continue;
    const ManifestEntry &e = m.entries[index];
    unsigned char *slotHeld = held + first[slot];
    const bool comparable = slot != kSlotFileSystem || TableKeepsFileSystem();
    CardBlocks card(package, m, index, buffer.get(), check);
    if (!card.Ready()) {
      snprintf(check->message, sizeof check->message, "no memory for the frames' offsets");
      return kErrNoMemory;
    }
    int checked = 1;
    heldKnown[slot] =
        comparable && g_builtinInfo->FindHeldBlocks(kModules[slot], e.size, m.BlocksOf(index),
                                                    slotHeld, &card, &checked) >= 0;
    if (checked != 1) return checked;
    const int rc = heldKnown[slot] ? 1 : card.CheckAll();
    if (rc != 1) return rc;
  }
  return 1;
}

// Every frame of a compressed package's OEM info entries, which the reader
// decompresses to decide on the package: 1, or the check's failure.
int CheckOEMFrames(FILE *package, const Manifest &m, ManifestCheck *check) {
  std::unique_ptr<unsigned char[]> frame;
  for (int i = 0; i < m.count; ++i) {
    if (m.ModuleOf(i)->slot != kSlotOEMInfo) continue;
    if (!frame) frame.reset(new (std::nothrow) unsigned char[kMaxFrameBytes]);
    if (!frame) {
      snprintf(check->message, sizeof check->message, "no memory for a frame of %d bytes",
               kMaxFrameBytes);
      return kErrNoMemory;
    }
    CardBlocks card(package, m, i, frame.get(), check);
    if (!card.Ready()) {
      snprintf(check->message, sizeof check->message, "no memory for the frames' offsets");
      return kErrNoMemory;
    }
    const int rc = card.CheckAll();
    if (rc != 1) return rc;
  }
  return 1;
}

// The last entry of each slot is what the update writes.
void TakeDigests(Manifest *m, SlotDigests *digests) {
  int64_t block = 0;
  for (int i = 0; i < m->count; ++i) {
    const ManifestEntry &e = m->entries[i];
    const int slot = m->ModuleOf(i)->slot;
    digests->has[slot] = true;
    std::memcpy(digests->whole[slot], e.digest, kDigestBytes);
    digests->firstBlock[slot] = m->HasBlockDigests() ? block : -1;
    block += BlockDigestCount(e.size);
  }
  digests->blockTable = std::move(m->blockDigests);
  digests->frameTable = std::move(m->frames);
}

// A compressed package's records, from its checked manifest: each slot's
// stored bytes for the bounds, and the reader's records.
int AdoptRecords(const Manifest &m, FILE *package, int64_t *stored) {
  for (int i = 0; i < m.count; ++i) stored[m.ModuleOf(i)->slot] = m.StoredBytes(i);
  char why[200];
  const int rc = AdoptCompressedRecords(m, package, g_updatePackageInfo, why, sizeof why);
  if (rc == 1) return 1;
  printf("package %s: %s\n", rc == kErrPackageDamaged ? "damaged" : "check failed", why);
  epd_display(rc == kErrShortPackage ? kUnreadablePanel : kDamagedPanel);
  return rc;
}

}  // namespace

PayloadDigests SlotDigests::Of(int slot) const {
  PayloadDigests d;
  if (!has[slot]) return d;
  if (firstBlock[slot] >= 0 && blockTable) {
    d.blocks = blockTable.get() + firstBlock[slot] * kDigestBytes;
    if (heldKnown[slot] && held) d.held = held.get() + firstBlock[slot];
    if (frameTable) d.frames = frameTable.get() + firstBlock[slot] * kFrameEntryBytes;
  } else {
    d.whole = whole[slot];
  }
  return d;
}

FILE *ProbePackage(const char *path, PackageOpener open, const char **reason) {
  errno = 0;
  FILE *package = open(path, "r");
  int error = errno;
  if (package != nullptr) {
    // A folder opens for reading alone; its first read fails.
    char probe;
    errno = 0;
    if (fread(&probe, 1, 1, package) == 0 && ferror(package)) {
      error = errno != 0 ? errno : EISDIR;
      fclose(package);
      package = nullptr;
    } else {
      rewind(package);
    }
  }
  if (package == nullptr) *reason = error != 0 ? strerror(error) : "cannot be opened";
  return package;
}

FILE *OpenPackage(const char *path) {
  const char *reason = nullptr;
  FILE *package = ProbePackage(path, os::fopen, &reason);
  if (package == nullptr) {
    printf("cannot open the update package %s: %s\n", path, reason);
    epd_display("Cannot open the package\n%s:\n%s\n", path, reason);
  }
  return package;
}

namespace {

// The manifest's entry for the card file `path`, or nullptr with its line.
const CardFileEntry *ListedCardFile(const char *path, const char **name) {
  // A path in the card folder is listed by its name there.
  const size_t folder = sizeof kCardFolder - 1;
  *name = std::strncmp(path, kCardFolder, folder) == 0 && path[folder] == '/' ? CardFileName(path)
                                                                              : path;
  const CardFileEntry *entry = nullptr;
  for (int i = 0; i < g_cardFiles.count; ++i) {
    if (std::strcmp(g_cardFiles.files[i].name, *name) == 0) entry = &g_cardFiles.files[i];
  }
  if (entry == nullptr)
    printf("card file %s: not listed in the signed manifest, not used\n", *name);
  return entry;
}

bool DigestIsListed(const char *name, const unsigned char *digest, const CardFileEntry &entry) {
  if (std::memcmp(digest, entry.digest, kDigestBytes) == 0) return true;
  printf("card file %s: SHA-256 %s, the signed manifest's %s: not used\n", name,
         HexText(digest, kDigestBytes).text, HexText(entry.digest, kDigestBytes).text);
  return false;
}

}  // namespace

bool CardFilesKeyed() { return g_cardFiles.keyed; }

bool CardFileVouched(const char *path) {
  if (!g_cardFiles.keyed) return true;
  const char *name = nullptr;
  const CardFileEntry *entry = ListedCardFile(path, &name);
  if (entry == nullptr) return false;
  unsigned char digest[kDigestBytes];
  FILE *file = os::fopen(path, "r");
  const bool read = file != nullptr && Sha256OfStream(file, digest);
  if (file != nullptr) fclose(file);
  if (!read) {
    printf("card file %s: cannot be read, not used\n", name);
    return false;
  }
  return DigestIsListed(name, digest, *entry);
}

bool CardBytesVouched(const char *path, const unsigned char *bytes, size_t size) {
  if (!g_cardFiles.keyed) return true;
  const char *name = nullptr;
  const CardFileEntry *entry = ListedCardFile(path, &name);
  if (entry == nullptr) return false;
  unsigned char digest[kDigestBytes];
  if (!Sha256OfBytes(bytes, size, digest)) {
    printf("card file %s: cannot be checked, not used\n", name);
    return false;
  }
  return DigestIsListed(name, digest, *entry);
}

int CheckPackage(int factoryMode, FILE *package, const KeySet &keys, SlotDigests *digests,
                 bool refuseDowngrades) {
  if (digests != nullptr) *digests = SlotDigests();
  g_cardFiles = VouchedCardFiles();
  g_cardFiles.keyed = keys.count > 0;
  ManifestCheck check;
  int rc = CheckPackageManifest(package, g_updatePackageInfo->GetHead(), keys, &check, true);
  std::unique_ptr<unsigned char[]> held;
  bool heldKnown[kModuleCount] = {};
  int64_t stored[kModuleCount];
  std::fill(stored, stored + kModuleCount, -1);
  const bool compressed = rc == 1 && check.manifest.IsCompressed();
  // Which slots the run writes is the reader's to say: a compressed
  // package's records are the reader's first, the OEM record's frames
  // checked before it is decompressed.
  if (compressed) rc = CheckOEMFrames(package, check.manifest, &check);
  if (compressed && rc == 1) {
    if (!ReaderAgrees(check.manifest)) return kErrPackageDamaged;
    const int adopted = AdoptRecords(check.manifest, package, stored);
    if (adopted != 1) return adopted;
  }
  if (rc == 1 && check.manifest.HasBlockDigests()) {
    held.reset(
        new (std::nothrow) unsigned char[static_cast<size_t>(check.manifest.blockCount) + 1]());
    rc = held ? CheckUsedBlocks(factoryMode, package, check.manifest, held.get(), heldKnown, &check)
              : kErrNoMemory;
  }
  // The reader's scan and the check stop at a read that fails as they do at
  // the file's end: a card pulled out would pass for a package without a
  // manifest and with nothing in it, and the run would end as a success.
  if (ferror(package)) {
    puts("cannot read the update package: a read of it failed");
    epd_display(kUnreadablePanel);
    return kErrShortPackage;
  }
  if (rc < 0) {
    printf("package %s: %s\n",
           rc != kErrPackageDamaged ? "check failed"
           : check.foreign          ? "refused"
                                    : "damaged",
           check.message);
    if (rc == kErrPackageDamaged) epd_display(check.foreign ? kRefusedPanel : kDamagedPanel);
    return rc;
  }
  // A manifest vouches for the file's every byte; without one, this is all
  // that tells a record cut inside its header.
  const int stub = StubAfterTheRecords();
  if (stub < 0) return stub;
  if (rc == 1) {
    if (!compressed && !ReaderAgrees(check.manifest)) return kErrPackageDamaged;
    printf("package manifest: %s\n", check.message);
    if (digests != nullptr) {
      TakeDigests(&check.manifest, digests);
      std::memcpy(digests->heldKnown, heldKnown, sizeof heldKnown);
      digests->held = std::move(held);
    }
    if (g_cardFiles.keyed) {
      g_cardFiles.count = check.manifest.cardFileCount;
      std::memcpy(g_cardFiles.files, check.manifest.cardFiles, sizeof g_cardFiles.files);
    }
  }
  BoundsWalker bounds(factoryMode, StreamEnd(package), refuseDowngrades, stored);
  UpdateWalk walk = WalkUpdate(factoryMode, &bounds);
  // The run after the first-stage restart: the second stage.
  if (walk.end == UpdateEnd::kFirstStageStop) walk = WalkUpdate(factoryMode, &bounds);
  return walk.end == UpdateEnd::kWriteFailed ? walk.result : 1;
}
