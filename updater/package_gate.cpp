#include "updater/package_gate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "base/results.h"
#include "display/display.h"
#include "package/compressed_package.h"
#include "package/update_package.h"
#include "platform/os.h"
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
bool ReaderAgrees(const Manifest &m, char *why, size_t room) {
  const ManifestEntry *last[kModuleCount] = {};
  for (int i = 0; i < m.count && !m.IsCompressed(); ++i) last[m.ModuleOf(i)->slot] = &m.entries[i];
  for (int slot = 0; slot < kModuleCount; ++slot) {
    const UpdatePackageInfoGetter::Package &r = g_updatePackageInfo->GetRecord(slot);
    const ManifestEntry *e = last[slot];
    const bool same = e == nullptr
                          ? r.version == 0 && r.size == 0 && r.offset == 0
                          : r.version == e->version && r.size == e->size && r.offset == e->offset;
    if (!same) {
      snprintf(why, room,
               "the reader found %s version %d size %d at offset %d, the manifest %s version %d "
               "size %d at offset %d",
               kModules[slot].tag, r.version, r.size, r.offset,
               e ? "lists" : "has no such record:", e ? e->version : 0, e ? e->size : 0,
               e ? e->offset : 0);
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
  // (compressed), or nullptr.
  BoundsWalker(int factoryMode, int64_t end, bool refuseDowngrades, const int64_t *stored)
      : factoryMode_(factoryMode), end_(end), refuseDowngrades_(refuseDowngrades) {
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
    if (refuseDowngrades_ && !factoryMode_ && record.version < versions_[slot]) {
      printf("package refused: %s version %d is older than the device's %d\n", kModules[slot].name,
             record.version, versions_[slot]);
      epd_display(kRefusedPanel);
      return kErrPackageDamaged;
    }
    const int64_t bytes = stored_[slot] >= 0 ? stored_[slot] : record.size;
    if (end_ < 0 || static_cast<int64_t>(record.offset) + bytes > end_) {
      printf("\n\n!!!!!!!!!  ERROR : package ends early: %s needs %" PRId64
             " bytes from offset %d, the file has %" PRId64 " !!!!!\n\n",
             kModules[slot].name, bytes, record.offset, end_);
      epd_display(kShortPanel);
      return kErrShortPackage;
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

constexpr char kCardFolder[] = "/mnt/updatesd/";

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
  const size_t folder = sizeof kCardFolder - 1;
  *name = std::strncmp(path, kCardFolder, folder) == 0 ? path + folder : path;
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
  const int rc = CheckPackageManifest(package, g_updatePackageInfo->GetHead(), keys, &check);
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
  int64_t stored[kModuleCount];
  std::fill(stored, stored + kModuleCount, -1);
  if (rc == 1) {
    char why[256];
    if (!ReaderAgrees(check.manifest, why, sizeof why)) {
      printf("package damaged: %s\n", why);
      epd_display(kDamagedPanel);
      return kErrPackageDamaged;
    }
    if (check.manifest.IsCompressed()) {
      const int adopted = AdoptRecords(check.manifest, package, stored);
      if (adopted != 1) return adopted;
    }
    printf("package manifest: %s\n", check.message);
    if (digests != nullptr) TakeDigests(&check.manifest, digests);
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
