// Whether the simulated device could start (firmware.h).
#include "sim/devsim/firmware.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "package/manifest.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "sim/devsim/common.h"
#include "storage/modules.h"
#include "tools/device_reader.h"  // QuietStdout

namespace devsim {

namespace {

// The modules the device's start needs.
constexpr int kStartSlots[] = {kSlotBoot, kSlotRecKernel, kSlotRecFileSystem, kSlotKernel,
                               kSlotFileSystem};

struct Image {
  int length = 0;
  std::string digest;  // SHA-256, in hex
  // The digest is a compressed package's manifest's: the SHA-256 of the
  // SHA-256s of the plain payload's blocks.
  bool blocks = false;
};

using Images = std::map<int, Image>;  // by slot

// SHA-256 of `length` bytes of the file from byte `at`, in hex; "" when the
// file ends before them. With `blockList`, in the same pass, the SHA-256 of
// their blocks' SHA-256s, as a manifest with a block table gives it.
std::string Digest(int fd, uint64_t at, int length, std::string *blockList = nullptr) {
  static_assert(kBlockDigestBlockBytes == 1 << 20, "one read a block");
  crypto_hash_sha256_state state, list;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_init(&list);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[1 << 20]);
  if (!buf) return "";
  for (int done = 0; done < length;) {
    const int want = std::min(length - done, 1 << 20);
    const ssize_t got = ::pread(fd, buf.get(), static_cast<size_t>(want),
                                static_cast<off_t>(at + static_cast<uint64_t>(done)));
    if (got != want) return "";
    crypto_hash_sha256_update(&state, buf.get(), static_cast<unsigned long long>(got));
    if (blockList != nullptr) {
      unsigned char block[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(block, buf.get(), static_cast<unsigned long long>(got));
      crypto_hash_sha256_update(&list, block, sizeof block);
    }
    done += want;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  if (blockList != nullptr) {
    crypto_hash_sha256_final(&list, digest);
    *blockList = HexText(digest, sizeof digest).text;
  }
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Where the module's region begins on the disk; false when it has none (the
// file system of a disk too small for partitions).
bool RegionAt(const ModuleInfo &module, uint32_t sectors, uint64_t *at) {
  if (module.slot != kSlotFileSystem) {
    *at = RegionStart(sectors, module.distance);
    return true;
  }
  // Every run writes this table, and the device starts from it.
  if (!LayoutWritten(sectors)) return false;
  *at = uint64_t{PartitionLayout(sectors).part[1].first} * kSectorSize;
  return true;
}

bool IsStartSlot(int slot) {
  return std::find(std::begin(kStartSlots), std::end(kStartSlots), slot) != std::end(kStartSlots);
}

// A compressed package's records are its manifest's entries, which the
// reader's scan never finds: each slot's last entry, with the plain size and
// digest of what the updater writes.
void CompressedImages(FILE *file, const PackageHead &head, Images *images) {
  ManifestCheck check;
  const KeySet none = {nullptr, 0};
  if (CheckPackageManifest(file, head, none, &check) != 1 || !check.manifest.IsCompressed()) {
    return;
  }
  const Manifest &m = check.manifest;
  for (int i = 0; i < m.count; ++i) {
    const ModuleInfo *module = m.ModuleOf(i);
    if (module == nullptr || !IsStartSlot(module->slot)) continue;
    const ManifestEntry &e = m.entries[i];
    if (e.size < 1) {
      images->erase(module->slot);
    } else {
      (*images)[module->slot] = {e.size, HexText(e.digest, kDigestBytes).text, true};
    }
  }
}

// The package's modules that the start needs, by slot.
Images PackageImages(const std::string &path) {
  Images images;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return images;
  UpdatePackageInfoGetter reader;
  {
    device_reader::QuietStdout quiet;
    reader.Init(file);
  }
  for (int slot : kStartSlots) {
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(slot);
    if (record.size < 1) continue;
    const std::string digest =
        Digest(fileno(file), static_cast<uint64_t>(record.offset), record.size);
    if (!digest.empty()) images[slot] = {record.size, digest};
  }
  if (images.empty()) CompressedImages(file, reader.GetHead(), &images);
  std::fclose(file);
  return images;
}

std::string RecordPath(const std::string &root) { return root + "/devsim/firmware"; }

Images Recorded(const std::string &root) {
  Images images;
  std::istringstream lines(Slurp(RecordPath(root)));
  std::string tag, digest;
  int length = 0;
  while (lines >> tag >> length >> digest) {
    for (int slot : kStartSlots) {
      if (tag == kModules[slot].tag) images[slot] = {length, digest};
    }
  }
  return images;
}

void Record(const std::string &root, const Images &images) {
  std::string text;
  for (const auto &entry : images) {
    text += std::string(kModules[entry.first].tag) + " " + std::to_string(entry.second.length) +
            " " + entry.second.digest + "\n";
  }
  WriteText(RecordPath(root), text, false);
}

// The disk, open for reading, and its sector count; false when it cannot be
// read.
struct Disk {
  int fd = -1;
  uint32_t sectors = 0;
  ~Disk() {
    if (fd >= 0) ::close(fd);
  }
};

// A disk too small for the reserved tail holds no firmware a device could
// start from: the check is the updater's, which refuses it.
bool OpenDisk(const std::string &root, Disk *disk) {
  long long sectors = 0;
  std::string text = Slurp(root + "/sys/block/mmcblk0/size");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!ParseInt(text, kTailSectors, UINT32_MAX, &sectors)) return false;
  disk->sectors = static_cast<uint32_t>(sectors);
  disk->fd = ::open((root + "/dev/mmcblk0").c_str(), O_RDONLY);
  return disk->fd >= 0;
}

// Whether the region holds `image` at its start; `plain` (when given) gets
// the SHA-256 of that many of its bytes.
bool Holds(const Disk &disk, int slot, const Image &image, std::string *plain = nullptr) {
  uint64_t at = 0;
  if (!RegionAt(kModules[slot], disk.sectors, &at)) return false;
  std::string list;
  const std::string digest = Digest(disk.fd, at, image.length, image.blocks ? &list : nullptr);
  if (plain != nullptr) *plain = digest;
  return (image.blocks ? list : digest) == image.digest;
}

bool Same(const Image &a, const Image &b) {
  return a.length == b.length && a.digest == b.digest && a.blocks == b.blocks;
}

}  // namespace

std::string CheckStart(const std::string &root, const std::string &package) {
  Disk disk;
  if (!OpenDisk(root, &disk)) return "";
  const Images offered = PackageImages(package);
  Images own = Recorded(root);
  bool recorded = false;
  for (const auto &entry : offered) {
    uint64_t at = 0;
    if (own.count(entry.first) != 0 || !RegionAt(kModules[entry.first], disk.sectors, &at)) {
      continue;
    }
    own[entry.first] = {entry.second.length, Digest(disk.fd, at, entry.second.length)};
    recorded = true;
  }
  if (recorded) Record(root, own);
  auto whole = [&](int slot) {
    const auto mine = own.find(slot);
    const auto theirs = offered.find(slot);
    // Never recorded: no run has changed it.
    if (mine == own.end()) return true;
    return Holds(disk, slot, mine->second) ||
           (theirs != offered.end() && Holds(disk, slot, theirs->second));
  };
  if (!whole(kSlotBoot)) return "Boot is neither its own nor the package's";
  if ((whole(kSlotKernel) && whole(kSlotFileSystem)) ||
      (whole(kSlotRecKernel) && whole(kSlotRecFileSystem))) {
    return "";
  }
  return "neither Kernel with FileSystem nor RecKernel with RecFileSystem is whole";
}

void NoteFirmware(const std::string &root, const std::string &package) {
  Disk disk;
  if (!OpenDisk(root, &disk)) return;
  Images own = Recorded(root);
  bool changed = false;
  for (const auto &entry : PackageImages(package)) {
    const Image &theirs = entry.second;
    const auto mine = own.find(entry.first);
    if (mine != own.end() && Same(mine->second, theirs)) continue;
    std::string plain;
    if (!Holds(disk, entry.first, theirs, &plain)) continue;
    // The record keeps the bytes' own SHA-256, whatever the package gave.
    const Image held = {theirs.length, plain};
    if (mine != own.end() && Same(mine->second, held)) continue;
    own[entry.first] = held;
    changed = true;
  }
  if (changed) Record(root, own);
}

}  // namespace devsim
