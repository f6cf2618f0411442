// The one reader of a device for the desk tools (updpkg info, plan, verify;
// devsim show): an image file or a devsim folder, read through the read-only
// platform of tools/image_os.h with the updater's own store, so that the
// version block, OEM record and serial number are what the updater would
// load. It yields one description of the device and, from the C++ tables
// alone, the device's map: where every module, record and partition lies on
// a disk of its size. README.md ("JSON") lists the description's members.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "partition/mbr_table.h"
#include "storage/builtin_info.h"

namespace device_reader {

// The product's store and reader log their work; a tool shows its own table.
// Standard output goes to /dev/null while one of these lives.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

// A device as the tools take it: an image file, or a devsim folder whose
// dev/mmcblk0 is the image and whose sys/block/mmcblk0/size is the sector
// count the updater reads.
struct Device {
  std::string path;    // as given
  std::string image;   // the image file
  std::string folder;  // the devsim folder, or empty
  uint32_t sectors = 0;
};

// False, with "TOOL: why" on standard error, for anything else, or for a
// device smaller than the reserved tail.
bool ResolveDevice(const char *tool, const char *path, Device *device);

// The store loaded from the device's image as the updater loads it (the
// image stands for /dev/mmcblk0 from then on, without partitions); false,
// with a line on standard error, when the image cannot be read.
bool LoadStore(const char *tool, const Device &device, BuiltinInfoGetter *store);

struct Description {
  Device device;
  BuiltinInfoGetter store;  // loaded: versions, OEM record, serial
  bool tableRead = false;   // the image's first sector could be read
  MbrTable table{};         // as found there
};

// The device read; false, with a line on standard error, when its image
// cannot be read.
bool Describe(const char *tool, const Device &device, Description *description);

// The description as one JSON object, its "map" included.
nlohmann::ordered_json DescriptionJson(const Description &description);

// Where everything lies on a disk of `sectors` sectors: the module regions
// (kModules, RegionStart, and partition 2 as PartitionLayout lays it out),
// the record sectors, the tail, the layout the partition step writes, the
// MBR's byte places, and the facts of tools/device_facts.h (the modules'
// tags and matched bytes, the version block's entry layout, the OEM
// project name's limit, the device's paths).
nlohmann::ordered_json MapJson(uint32_t sectors);

// The description as text, for people.
void PrintDescription(const Description &description);

// Every module's tag, in slot order, a space between: "boot hard ... fs".
std::string ModuleTags();

// A record's text: up to its first NUL within `field` bytes, unprintable
// bytes as \xNN.
std::string PrintableText(const char *bytes, size_t field);

}  // namespace device_reader
