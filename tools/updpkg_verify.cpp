// updpkg verify [--json] PKG DEVICE: whether every module of a package lies on
// a device image exactly as its payload: the tail modules at their regions,
// the file system at partition 2 of the image's own partition table. It reads
// the image itself, compares it with the payloads the product's reader finds
// and prints the first differing byte of each module that differs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "package/update_package.h"
#include "partition/layout.h"
#include "partition/mbr_table.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_compress.h"
#include "tools/updpkg_device_common.h"
#include "tools/updpkg_status.h"

namespace {

using updpkg_device::Device;
using updpkg_device::File;
using updpkg_device::Flags;
using updpkg_device::LoadPackage;
using updpkg_device::ParseFlags;
using updpkg_device::ResolveDevice;
using json = nlohmann::ordered_json;

// Partition 2 of the image's own table, in sectors; false when it has none.
bool ImagePartition2(int image, uint64_t *start, uint64_t *count) {
  unsigned char mbr[kMbrBytes];
  // A read shorter than the whole table counts as no partition 2, and the outputs then stay as the
  // caller set them.
  if (pread(image, mbr, sizeof(mbr), 0) != static_cast<ssize_t>(sizeof(mbr))) return false;
  const MbrTable table = ParseMbr(mbr);
  // Without a signature the entries mean nothing, so they are not copied out.
  if (!table.signature) return false;
  *start = table.entry[1].first;
  *count = table.entry[1].count;
  // Entry 1 is partition 2, as the entries count from 0. An empty entry has a count of 0 and is
  // reported as no partition, though both outputs are already set.
  return *count != 0;
}

// First offset where the image at `at` and the package at `offset` differ
// over `size` bytes, or -1 when they are equal. A side that ends early
// differs where it ends.
int64_t FirstDifference(int image, uint64_t at, FILE *package, int offset, int size,
                        unsigned *imageByte, unsigned *packageByte) {
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[kBlock]);
  std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[kBlock]);
  *imageByte = *packageByte = 0x100;  // none
  // Failing to get memory or to seek counts as a difference at offset 0, with both bytes left at
  // 0x100.
  if (!a || !b || fseeko(package, offset, SEEK_SET) != 0) return 0;
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - done));
    // The image is read at an explicit offset, while the package stream just reads on from where
    // the last block ended. The two stay in step because the loop goes on only after a full block
    // from both.
    ssize_t gotImage = pread(image, a.get(), want, static_cast<off_t>(at + done));
    size_t gotPackage = fread(b.get(), 1, want, package);
    // A failed image read, -1, counts as no bytes, which keeps it from turning into a huge
    // unsigned length.
    const size_t common =
        std::min(gotImage < 0 ? size_t{0} : static_cast<size_t>(gotImage), gotPackage);
    if (common == want && std::memcmp(a.get(), b.get(), want) == 0) {
      done += want;
      continue;
    }
    // Either a byte differs or one side came up short. The scan stops at the first unequal byte or
    // at the end of the shorter side: with one equal block of 1048576 bytes done and k at 5, the
    // result is 1048581.
    size_t k = 0;
    while (k < common && a[k] == b[k]) ++k;
    // Only a real mismatch sets the two bytes. When a side ends early they stay at 0x100, which is
    // how the caller tells the two cases apart.
    if (k < common) {
      *imageByte = a[k];
      *packageByte = b[k];
    }
    return done + static_cast<int64_t>(k);
  }
  return -1;
}

// Goes through the module table once, building the text line and the JSON object of each module
// side by side. Returns 1 when the comparison cannot be carried out, otherwise the status of the
// finding.
int RunVerify(const char *packagePath, const Device &target, bool asJson) {
  UpdatePackageInfoGetter reader;
  File package;
  if (!LoadPackage(packagePath, &reader, &package)) return 1;
  ManifestCheck check;
  const bool compressed = AdoptCompressedForDesk(package.get(), &reader, &check);
  const uint32_t sectors = target.sectors;
  int image = ::open(target.image.c_str(), O_RDONLY);
  if (image < 0) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", target.image.c_str());
    return 1;
  }

  json out;
  out["schema"] = cli::kJsonSchema;
  out["package"] = packagePath;
  out["device"] = target.path;
  out["modules"] = json::array();
  bool allMatch = true;
  int present = 0;
  for (const ModuleInfo &module : kModules) {
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(module.slot);
    const int size = record.size;
    json m;
    m["module"] = module.name;
    m["tag"] = module.tag;
    char line[256];
    if (size < 1) {
      m["result"] = "absent";
      snprintf(line, sizeof(line), "%-14s absent from the package", module.name);
    } else {
      ++present;
      // The file system's place does not come from this calculation: both values are replaced
      // below from the image's partition table.
      uint64_t at = RegionStart(sectors, module.distance);
      uint64_t room = module.regionLength;
      bool reachable = true;
      // The table counts in sectors, so start and count are turned into bytes here. With no
      // partition 2 nothing is compared.
      if (module.slot == kSlotFileSystem) {
        uint64_t start = 0, count = 0;
        reachable = ImagePartition2(image, &start, &count);
        at = start * kSectorSize;
        room = count * kSectorSize;
      }
      m["bytes"] = size;
      m["at"] = at;
      unsigned imageByte = 0x100, packageByte = 0x100;
      // A compressed payload is compared as the updater writes it: plain.
      std::string error;
      File plain(compressed ? PlainPayload(package.get(), check.manifest, module.slot, &error)
                            : nullptr);
      // A payload that cannot be unpacked ends the whole run, before any JSON is printed. The
      // image is a bare descriptor, so this early return has to close it itself.
      if (compressed && !plain) {
        fprintf(stderr, "updpkg: the %s payload of %s: %s\n", module.tag, packagePath,
                error.c_str());
        ::close(image);
        return 1;
      }
      // An unpacked payload is a stream of its own that starts at 0; a stored one starts at its
      // record's offset in the package.
      const int64_t diff =
          reachable
              ? FirstDifference(image, at, compressed ? plain.get() : package.get(),
                                compressed ? 0 : record.offset, size, &imageByte, &packageByte)
              : 0;
      // This has to be tested first: the 0 that stands in for diff here would otherwise read as a
      // difference at byte 0.
      if (!reachable) {
        snprintf(line, sizeof(line), "%-14s differs: the image has no partition 2", module.name);
        m["reason"] = "no partition 2";
      } else if (diff < 0 && static_cast<uint64_t>(size) <= room) {
        // Equal bytes are not enough: a payload longer than its region has run on into what
        // follows, so it is reported as differing.
        snprintf(line, sizeof(line), "%-14s ok, %d bytes at byte %" PRIu64, module.name, size, at);
      } else if (diff < 0) {
        snprintf(line, sizeof(line),
                 "%-14s differs: %d bytes do not fit its region of %" PRIu64 " bytes", module.name,
                 size, room);
        m["reason"] = "larger than its region";
      } else if (imageByte <= 0xFF) {
        snprintf(line, sizeof(line),
                 "%-14s differs at byte %" PRId64 " (image 0x%02x, package 0x%02x)", module.name,
                 diff, imageByte, packageByte);
        m["differsAt"] = diff;
        m["reason"] = "different bytes";
      } else {
        snprintf(line, sizeof(line),
                 "%-14s differs at byte %" PRId64 " (image or package ends there)", module.name,
                 diff);
        m["differsAt"] = diff;
        m["reason"] = "image or package ends";
      }
      // Every branch but the matching one sets a reason, and the verdict rests on that alone. A
      // new failure branch must set one too.
      const bool ok = !m.contains("reason");
      m["result"] = ok ? "ok" : "differs";
      allMatch = allMatch && ok;
    }
    if (!asJson) printf("%s\n", line);
    out["modules"].push_back(m);
  }
  ::close(image);
  // Absent modules leave allMatch at true, so a package without modules would pass if present were
  // not tested as well.
  const bool match = allMatch && present > 0;
  const char *message = present == 0 ? "the package holds no module"
                        : allMatch   ? "all modules match"
                                     : "some modules differ";
  const int status = match ? cli::kExitOk : updpkg_status::kFinding;
  out["match"] = match;
  out["message"] = message;
  out["status"] = status;
  if (asJson) {
    printf("%s\n", out.dump(2).c_str());
  } else {
    printf("%s\n", message);
  }
  return status;
}

// Declared ahead because the command below names Verify, while the body of Verify passes that
// command to the parser.
int Verify(int argc, char **argv);

}  // namespace

const cli::Command updpkg::kVerify = {
    "updpkg",
    "verify",
    "PKG DEVICE",
    "Whether every module of PKG lies on DEVICE (a device image or a devsim folder)\n"
    "exactly as its payload. Status 3 when one differs or PKG holds no module.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg verify --json)"}},
    Verify};

namespace {

int Verify(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  // A result of 0 or more is the exit status to return at once; a negative one means carry on.
  // CheckOperands follows the same rule.
  const int parsed = ParseFlags(updpkg::kVerify, argc, argv, 2, &flags, &operands);
  if (parsed >= 0) return parsed;
  const int misplaced = updpkg_device::CheckOperands(updpkg::kVerify, operands);
  if (misplaced >= 0) return misplaced;
  Device device;
  if (!ResolveDevice(operands[1], &device)) return cli::kExitError;
  return RunVerify(operands[0], device, flags.json);
}

}  // namespace
