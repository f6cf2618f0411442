/*
 * Turns a path into a checked Device, loads the store from its image and renders the result as
 * JSON or text. ResolveDevice has to come first, since it fills in the image and sector count that
 * LoadStore and Describe work from. Describe then adds the partition table read from the image's
 * first sector. DescriptionJson combines this with MapJson, which computes places from the sector
 * count alone, and PrintDescription takes most of its values from that same JSON, so the two forms
 * agree. The image chosen by LoadStore is state of the whole process, not of one Device.
 */
#include "tools/device_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/device_paths.h"
#include "partition/layout.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/image_os.h"

namespace device_reader {

namespace {

using json = nlohmann::ordered_json;

// stat follows symbolic links, so a link to a regular file passes; a missing path gives false.
bool IsRegular(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leading decimal number of the folder's size file, as the updater reads it.
bool FolderSectors(const std::string &folder, uint32_t *sectors) {
  FILE *f = ::fopen((folder + kDiskSizeFile).c_str(), "r");
  unsigned long long count = 0;
  // A count beyond 32 bits is refused, since the cast below would cut it: 4294967296 would become
  // 0. On failure *sectors keeps its old value.
  const bool read = f != nullptr && fscanf(f, "%llu", &count) == 1 && count <= UINT32_MAX;
  if (f != nullptr) fclose(f);
  if (read) *sectors = static_cast<uint32_t>(count);
  return read;
}

// The field need not end in NUL: "boot" fills all four bytes, so the length has to bound the read.
std::string Tag(const char field[4]) { return PrintableText(field, 4); }

// A record's place: its byte on the disk, its sector, its length.
json Record(uint32_t sectors, uint32_t sectorsBeforeEnd, uint32_t bytes) {
  // SectorBeforeEnd yields a byte offset, which is why the sector number is obtained by dividing.
  const uint64_t at = SectorBeforeEnd(sectors, sectorsBeforeEnd);
  return {{"at", at}, {"sector", at / kSectorSize}, {"bytes", bytes}};
}

}  // namespace

// Works on the descriptor and not on the stream, so direct writes to standard output are silenced
// along with printf. The flush comes first so that text already buffered still reaches the real
// output.
QuietStdout::QuietStdout() {
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  // Without /dev/null the output simply stays visible; silence is not worth failing for.
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

QuietStdout::~QuietStdout() {
  // Log text still in the buffer must go to /dev/null now; after the dup2 below it would appear on
  // the real output.
  fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
}

std::string PrintableText(const char *bytes, size_t field) {
  std::string text;
  // The bound is tested before the byte is read, so a field without a NUL is never read past its
  // end.
  for (size_t i = 0; i < field && bytes[i] != '\0'; ++i) {
    // Without the unsigned cast a byte such as 0xFF could be negative and sign-extend when
    // formatted, giving more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the NUL: byte 0x09 becomes \x09.
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

std::string ModuleTags() {
  std::string tags;
  for (const ModuleInfo &m : kModules) tags += (tags.empty() ? "" : " ") + std::string(m.tag);
  return tags;
}

bool ResolveDevice(const char *tool, const char *path, Device *device) {
  struct stat st;
  device->path = path;
  if (cli::IsStream(path)) {
    cli::Fail(tool, 0, "-: a DEVICE is a device image file or a devsim folder, not standard input");
    return false;
  }
  if (::stat(path, &st) != 0) {
    return cli::Fail(tool, 0, "cannot read device %s: %s", path, strerror(errno)) != 0;
  }
  if (S_ISDIR(st.st_mode)) {
    device->folder = path;
    device->image = device->folder + kDiskDevice;
    // For a folder the sector count comes from the size file, not from the image's length, so the
    // two may differ.
    if (!IsRegular(device->image) || !FolderSectors(device->folder, &device->sectors)) {
      cli::Fail(tool, 0,
                "%s is a folder but not a devsim device (no dev/mmcblk0 and "
                "sys/block/mmcblk0/size in it)",
                path);
      return false;
    }
  } else if (S_ISREG(st.st_mode)) {
    device->image = path;
    // The division drops a partial last sector: with 512-byte sectors a file of 1025 bytes counts
    // as 2.
    const uint64_t count = static_cast<uint64_t>(st.st_size) / kSectorSize;
    // Clamped, because a plain cast would wrap a huge image round to a small count.
    device->sectors = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  } else {
    cli::Fail(tool, 0, "%s is neither a device image nor a devsim folder", path);
    return false;
  }
  // Record places are counted back from the end of the disk, so the whole tail has to fit before
  // any of them is computed.
  if (device->sectors < kTailSectors) {
    cli::Fail(tool, 0,
              "%s: %" PRIu32 " sectors, fewer than the %" PRIu32
              " of the reserved tail: not a device",
              path, device->sectors, kTailSectors);
    return false;
  }
  return true;
}

bool LoadStore(const char *tool, const Device &device, BuiltinInfoGetter *store) {
  // Must precede Init, whose reads go to whichever image is set. The setting outlasts this call,
  // and a later call for another device replaces it.
  image_os::SetImage(device.image);
  int loaded;
  {
    // Scoped to the Init call, so standard output is back before anything else is printed.
    QuietStdout quiet;
    loaded = store->Init(device.sectors);
  }
  if (loaded != 1) {
    fprintf(stderr, "%s: cannot read device image %s\n", tool, device.image.c_str());
    return false;
  }
  return true;
}

bool Describe(const char *tool, const Device &device, Description *description) {
  description->device = device;
  if (!LoadStore(tool, device, &description->store)) return false;
  // Zeroed so that ParseMbr gets defined bytes even when the read below fails or comes up short.
  unsigned char mbr[kMbrBytes] = {};
  const int image = ::open(device.image.c_str(), O_RDONLY);
  // A failed or short read is no error here: Describe still succeeds, and tableRead tells users of
  // the description to ignore the table.
  description->tableRead =
      image >= 0 && pread(image, mbr, sizeof(mbr), 0) == static_cast<ssize_t>(sizeof(mbr));
  if (image >= 0) ::close(image);
  description->table = ParseMbr(mbr);
  return true;
}

json MapJson(uint32_t sectors) {
  const bool laidOut = LayoutWritten(sectors);
  const PartitionSpans spans = PartitionLayout(sectors);
  json map;
  map["sectorBytes"] = kSectorSize;
  map["sectors"] = sectors;
  json modules = json::array();
  for (const ModuleInfo &m : kModules) {
    json at = nullptr, bytes = nullptr;
    // A distance of 0 marks a module without a fixed region before the end. It lies in the second
    // partition, index 1, and when the disk gets no layout both places stay null.
    if (m.distance != 0) {
      at = RegionStart(sectors, m.distance);
      bytes = m.regionLength;
    } else if (laidOut) {
      // Widened before multiplying: with 512-byte sectors a 32-bit product would overflow from
      // sector 8388608, which is 4 GiB.
      at = uint64_t{spans.part[1].first} * kSectorSize;
      bytes = uint64_t{spans.part[1].count} * kSectorSize;
    }
    modules.push_back({{"slot", m.slot},
                       {"module", m.name},
                       {"tag", m.tag},
                       {"target", m.target},
                       {"at", at},
                       {"bytes", bytes},
                       {"chunk", m.chunkSize}});
  }
  map["modules"] = modules;
  map["records"] = {
      {"versionBlock", Record(sectors, kVersionBlockSectorsBeforeEnd, kVersionBlockBytes)},
      {"serial", Record(sectors, kSerialSectorsBeforeEnd, kSerialBytes)},
      {"oemInfo", Record(sectors, kOEMInfoSectorsBeforeEnd, kOEMInfoRecordBytes)}};
  map["tail"] = {{"at", SectorBeforeEnd(sectors, kTailSectors)}, {"sectors", kTailSectors}};
  json layout = json::array();
  // Testing laidOut in the condition leaves an empty array, not a null, for a disk without a
  // layout. Partition numbers start at 1, array indexes at 0.
  for (int k = 0; laidOut && k < kMbrEntryCount; ++k) {
    layout.push_back({{"number", k + 1},
                      {"start", spans.part[k].first},
                      {"sectors", spans.part[k].count},
                      {"type", kLayoutEntryHeads[k][kMbrEntryTypeAt]}});
  }
  map["layout"] = layout;
  map["mbr"] = {{"entriesAt", kMbrFirstEntryAt}, {"entryBytes", kMbrEntryBytes},
                {"entryCount", kMbrEntryCount},  {"startAt", kMbrEntryFirstAt},
                {"countAt", kMbrEntryCountAt},   {"signatureAt", kMbrSignatureAt}};
  map["paths"] = {{"disk", kDiskDevice},
                  {"fileSystemPartition", kFileSystemPartition},
                  {"diskSize", kDiskSizeFile},
                  {"framebuffer", kFramebufferDevice},
                  {"led", kLedBrightnessFile},
                  {"rebootFlag", kRebootFlagFile},
                  {"card", kCardFolder},
                  {"formatFlag", kFormatFlagFile},
                  {"waveformConfig", kWaveformConfigFile},
                  {"voltageFlag", kVoltageFlagFile}};
  return map;
}

json DescriptionJson(const Description &d) {
  const BuiltinInfoGetter &store = d.store;
  const uint32_t sectors = d.device.sectors;
  json out;
  out["schema"] = cli::kJsonSchema;
  out["device"] = d.device.path;
  out["image"] = d.device.image;
  out["devsimFolder"] = !d.device.folder.empty();
  out["sectors"] = sectors;
  out["bytes"] = uint64_t{sectors} * kSectorSize;
  json block;
  block["present"] = store.HasBuiltinInfo() == 1;
  block["at"] = SectorBeforeEnd(sectors, kVersionBlockSectorsBeforeEnd);
  block["entries"] = json::array();
  json versions = json::object();
  for (const ModuleInfo &m : kModules) {
    // This tag is the one found in the device's block, while the keys of "versions" come from
    // kModules, so the two can differ on a device with an absent or unusual block.
    block["entries"].push_back({{"slot", m.slot},
                                {"module", m.name},
                                {"tag", Tag(store.GetVersionBlock().entry[m.slot].tag)},
                                {"version", store.GetVersion(m.slot)}});
    versions[m.tag] = store.GetVersion(m.slot);
  }
  out["versionBlock"] = block;
  out["versions"] = versions;
  const OEMInfoModule oem = store.GetOEMInfoModule();
  out["project"] = PrintableText(oem.project, sizeof(oem.project));
  out["serial"] = PrintableText(store.GetSN(), kSerialBytes);
  json table;
  table["bootSignature"] = d.tableRead && d.table.signature;
  table["entries"] = json::array();
  // An unread sector gives no entries at all, so it can't be mistaken for a table of four empty
  // ones. A sector read without a signature still lists what it holds.
  for (int k = 0; d.tableRead && k < kMbrEntryCount; ++k) {
    const MbrEntry &e = d.table.entry[k];
    table["entries"].push_back({{"number", k + 1},
                                {"start", e.first},
                                {"sectors", e.count},
                                {"type", e.type()},
                                {"active", e.status() == 0x80}});
  }
  out["partitionTable"] = table;
  out["map"] = MapJson(sectors);
  return out;
}

void PrintDescription(const Description &d) {
  const json j = DescriptionJson(d);
  const uint32_t sectors = d.device.sectors;
  printf("Device %s%s\n", d.device.path.c_str(), d.device.folder.empty() ? "" : " (devsim folder)");
  // 2048 sectors of 512 bytes make one MiB, so 4096 sectors print as 2.0.
  printf("  size: %" PRIu32 " sectors (%.1f MiB), %" PRIu64 " bytes\n", sectors, sectors / 2048.0,
         uint64_t{sectors} * kSectorSize);

  const bool present = d.store.HasBuiltinInfo() == 1;
  printf("\nVersions (version block at byte %" PRIu64 "): %s\n",
         j["versionBlock"]["at"].get<uint64_t>(),
         present ? "present, begins with \"boot\"" : "absent, does not begin with \"boot\"");
  printf("  %-4s  %-13s  %-6s  %s\n", "slot", "module", "tag", "version");
  for (const json &e : j["versionBlock"]["entries"]) {
    // The quotes are added before padding so that they count towards the column: "boot" with its
    // quotes fills the 6 characters exactly.
    printf("  %-4d  %-13s  %-6s  %d\n", e["slot"].get<int>(),
           e["module"].get<std::string>().c_str(),
           ("\"" + e["tag"].get<std::string>() + "\"").c_str(), e["version"].get<int>());
  }
  // Only the text hides these two without a version block; the JSON carries both members either
  // way.
  if (present) {
    printf("  OEM project: \"%s\"\n", j["project"].get<std::string>().c_str());
    printf("  serial: \"%s\"\n", j["serial"].get<std::string>().c_str());
  } else {
    printf("  OEM project and serial: not loaded (the updater reads them only after the block)\n");
  }

  const bool signature = j["partitionTable"]["bootSignature"].get<bool>();
  printf("\nPartition table on the image: %s\n",
         signature ? "signature 55 AA" : "no signature (no table)");
  if (d.tableRead) {
    printf("  %-2s  %10s  %10s  %-4s  %s\n", "#", "start", "sectors", "type", "active");
    for (const json &e : j["partitionTable"]["entries"]) {
      printf("  %-2d  %10u  %10u  0x%02X  %s\n", e["number"].get<int>(), e["start"].get<unsigned>(),
             e["sectors"].get<unsigned>(), e["type"].get<unsigned>(),
             e["active"].get<bool>() ? "yes" : "no");
    }
  }

  const json &map = j["map"];
  printf("\nMap of a disk of %" PRIu32 " sectors (what the updater writes where)\n", sectors);
  printf("  %-4s  %-13s  %-4s  %-14s  %13s  %11s  %6s\n", "slot", "module", "tag", "target",
         "at byte", "bytes", "chunk");
  for (const json &m : map["modules"]) {
    // Null has to be caught first, since get on a null value throws. Turning numbers into strings
    // lets them share a right-aligned column with the dash.
    const std::string at = m["at"].is_null() ? "-" : std::to_string(m["at"].get<uint64_t>());
    const std::string bytes =
        m["bytes"].is_null() ? "-" : std::to_string(m["bytes"].get<uint64_t>());
    printf("  %-4d  %-13s  %-4s  %-14s  %13s  %11s  %6d\n", m["slot"].get<int>(),
           m["module"].get<std::string>().c_str(), m["tag"].get<std::string>().c_str(),
           m["target"].get<std::string>().c_str(), at.c_str(), bytes.c_str(),
           m["chunk"].get<int>());
  }
  // These names must match the keys MapJson writes under "records": operator[] on a const json
  // doesn't create a missing member, and its behaviour is then undefined.
  for (const char *name : {"versionBlock", "serial", "oemInfo"}) {
    const json &r = map["records"][name];
    printf("  %-13s sector %" PRIu64 " (byte %" PRIu64 "), %u bytes\n", name,
           r["sector"].get<uint64_t>(), r["at"].get<uint64_t>(), r["bytes"].get<unsigned>());
  }
  printf("  %-13s from byte %" PRIu64 ", %" PRIu32 " sectors\n", "tail",
         map["tail"]["at"].get<uint64_t>(), kTailSectors);
  // An empty layout is how MapJson reports that LayoutWritten was false.
  if (map["layout"].empty()) {
    printf("  %-13s none: the partition tool writes no table on a disk under 1 GiB\n", "layout");
  }
  for (const json &p : map["layout"]) {
    printf("  %-13s partition %d: sector %u, %u sectors, type 0x%02X\n", "layout",
           p["number"].get<int>(), p["start"].get<unsigned>(), p["sectors"].get<unsigned>(),
           p["type"].get<unsigned>());
  }
}

}  // namespace device_reader
