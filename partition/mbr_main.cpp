/*
 * Parses the options, checks the size and only then opens the device, so a refused size leaves it
 * untouched. Both modes share one sector-sized buffer: a read fills it from the device and
 * DumpTable prints it through ParseMbr, while a write has BuildTable compose it from the sector
 * count alone. Building never looks at what the sector held before.
 */
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/device_paths.h"
#include "base/le.h"
#include "partition/layout.h"
#include "partition/mbr.h"
#include "partition/mbr_table.h"
#include "platform/os.h"

namespace {

constexpr size_t kPathRoom = 256;

enum Mode { kRead = 0, kWrite = 1 };

// Every long form requires an argument, even those whose letter takes none;
// the argument is then ignored.
const struct option long_options[] = {
    {"read", required_argument, nullptr, 'r'}, {"write", required_argument, nullptr, 'w'},
    {"dpt", required_argument, nullptr, 'd'},  {"file", required_argument, nullptr, 'f'},
    {"size", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0},
};

// The leading decimal number, as unsigned 32-bit: "-1" gives 0xFFFFFFFF.
uint32_t ParseSectors(const char *text) {
  // strtoll reads at 64 bits, so a count above 0x7FFFFFFF survives the parse; the cast then keeps
  // the low 32 bits, and "4294967297" gives 1. Text that starts with no number gives 0.
  return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

// `mbr` must have room for kMbrBytes. The clearing comes first, so every byte outside the four
// entries and the signature is zero, and the write that follows replaces the whole sector with
// them.
void BuildTable(uint8_t *mbr, uint32_t sectors) {
  const PartitionSpans spans = PartitionLayout(sectors);
  std::memset(mbr, 0, kMbrBytes);
  for (int k = 0; k < kMbrEntryCount; ++k) {
    printf("set mbr dpt%d\n", k + 1);
    uint8_t *entry = mbr + kMbrFirstEntryAt + k * kMbrEntryBytes;
    std::memcpy(entry, kLayoutEntryHeads[k], sizeof kLayoutEntryHeads[k]);
    PutLe32(entry + kMbrEntryFirstAt, spans.part[k].first);
    PutLe32(entry + kMbrEntryCountAt, spans.part[k].count);
  }
  mbr[kMbrSignatureAt] = 0x55;
  mbr[kMbrSignatureAt + 1] = 0xAA;
}

void DumpTable(const uint8_t *mbr) {
  static const char *const kFields[] = {
      "active_partition",       "start_head",      "start_sector", "start_cylinder",
      "part_type_indicator",    "end_head",        "end_sector",   "end_cylinder",
      "sectors_preceding_part", "sectors_in_part",
  };
  const MbrTable table = ParseMbr(mbr);
  for (int k = 0; k < kMbrEntryCount; ++k) {
    const uint8_t *e = table.entry[k].head;
    // The order must match kFields. The top two bits of the sector byte are bits 8 and 9 of the
    // cylinder: bytes 0xC1 0xFF give sector 1 and cylinder 0x300 | 0xFF = 1023. The last two
    // values print as signed, so a count of 0xFFFFFFFF shows as -1.
    const int values[] = {
        e[0],
        e[1],
        e[2] & 0x3F,
        ((e[2] & 0xC0) << 2) | e[3],
        e[4],
        e[5],
        e[6] & 0x3F,
        ((e[6] & 0xC0) << 2) | e[7],
        static_cast<int32_t>(table.entry[k].first),
        static_cast<int32_t>(table.entry[k].count),
    };
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
      printf("dpt%d: %s:%d\n", k + 1, kFields[i], values[i]);
    }
    if (k + 1 < kMbrEntryCount) puts("\n*********************************************************");
  }
}

}  // namespace

int mbr_main(int argc, char **argv) {
  uint8_t mbr[kMbrBytes] = {0};
  uint32_t sectors = 0;
  Mode mode = kRead;
  const char *pathArgument = nullptr;

  // Zero, not 1: glibc then forgets everything a previous parse left behind.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "rwdf:s:012", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r':
        mode = kRead;
        break;
      case 'w':
        mode = kWrite;
        break;
      case 'd':
        break;
      case 'f':
        pathArgument = optarg;
        break;
      case 's':
        sectors = ParseSectors(optarg);
        break;
      case '0':
      case '1':
      case '2':
        puts("error, on opt");
        break;
      case '?':
        printf("¿¿¿¿¿¿¿ ' %c '!\n", static_cast<unsigned char>(optopt));
        break;
      default:
        break;
    }
  }

  // This holds for both modes: without -s the size stays 0, which is refused, so a dump needs a
  // size too.
  if (!LayoutWritten(sectors)) {
    puts("sd size is error");
    return 0;
  }

  // No path, or one that does not fit its buffer, is a device that cannot be opened.
  char path[kPathRoom] = {0};
  int fd = -1;
  // The longest path is 255 characters: memcpy brings no terminator, and the last zero of the
  // cleared buffer serves as one.
  if (pathArgument != nullptr && std::strlen(pathArgument) < kPathRoom) {
    std::memcpy(path, pathArgument, std::strlen(pathArgument));
    fd = os::open(path, O_RDWR);
  }
  if (fd < 0) {
    printf("open out file(%s) is error.\n", pathArgument != nullptr ? pathArgument : "");
    return 0;
  }

  if (mode == kRead) {
    // A short read leaves the rest zero; it is dumped all the same.
    os::read(fd, mbr, kMbrBytes);
    DumpTable(mbr);
  } else {
    BuildTable(mbr, sectors);
    // The descriptor was just opened, so its position is 0 and the table lands in the first
    // sector.
    os::write(fd, mbr, kMbrBytes);
    os::sync();
    // The literal 0 is an int, so this picks the integer overload of os::ioctl and not the pointer
    // one.
    os::ioctl(fd, kBlkRrPart, 0);
  }
  os::close(fd);
  return 0;
}
