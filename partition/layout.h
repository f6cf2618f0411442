// The fixed partition layout of the built-in device and the byte places of
// the MBR's primary entries: what the partition tool writes, for every reader
// of the layout (the updater's writer, the package tool, the benchmarks).
//
// 32 heads x 32 sectors make a cylinder of 1024 sectors. For a device of N
// sectors and P = N / 1024 - 1200:
//   partition 1  sector 32 up to the end of cylinder P - 1
//   partition 2  800 cylinders (400 MiB), the FileSystem module
//   partition 3  100 cylinders
//   partition 4  100 cylinders
//   the last 200 whole cylinders and any partial one stay free: the reserved tail.
// Arithmetic is unsigned 32-bit, as the table's fields are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/device_paths.h"  // kSectorSize

constexpr size_t kMbrBytes = kSectorSize;  // sector 0
constexpr size_t kMbrFirstEntryAt = 446;
constexpr size_t kMbrEntryBytes = 16;
constexpr int kMbrEntryCount = 4;
constexpr size_t kMbrEntryFirstAt = 8;   // within an entry: first sector
constexpr size_t kMbrEntryCountAt = 12;  // within an entry: sector count
constexpr size_t kMbrSignatureAt = 510;  // 0x55 0xAA

constexpr uint32_t kCylinderShift = 10;
constexpr uint32_t kSectorsPerCylinder = 1u << kCylinderShift;
// The first track holds the MBR.
constexpr uint32_t kFirstPartitionStart = 32;
constexpr uint32_t kPartitionCylinders[kMbrEntryCount] = {0, 800, 100, 100};  // 0: the rest
constexpr uint32_t kFreeCylinders = 200;
// The partition tool writes a table only for a device larger than this
// (one sector less than 1 GiB); on a smaller one the layout has no partition.
constexpr uint32_t kLayoutSizeLimit = 0x1FFFFF;
constexpr bool LayoutWritten(uint32_t sectors) { return sectors > kLayoutSizeLimit; }

// The bytes of each entry that do not depend on the device's size: status,
// first CHS, type, last CHS. The CHS fields are those of the geometry above
// and are never recomputed.
constexpr uint8_t kLayoutEntryHeads[kMbrEntryCount][8] = {
    {0x00, 0x01, 0x01, 0x00, 0x83, 0x1F, 0xE0, 0xFF},
    {0x00, 0x00, 0xC1, 0xE8, 0x83, 0x1F, 0xE0, 0xFF},
    {0x00, 0x00, 0xC1, 0xFF, 0x83, 0x1F, 0xE0, 0xFF},
    {0x00, 0x1F, 0xE0, 0xFF, 0x83, 0x1F, 0xE0, 0xFF},
};
constexpr size_t kMbrEntryTypeAt = 4;  // within an entry

struct PartitionSpan {
  uint32_t first;  // sector
  uint32_t count;  // sectors
};

struct PartitionSpans {
  PartitionSpan part[kMbrEntryCount];  // part[0] is partition 1
};

constexpr PartitionSpans PartitionLayout(uint32_t sectors) {
  const uint32_t fixed =
      kPartitionCylinders[1] + kPartitionCylinders[2] + kPartitionCylinders[3] + kFreeCylinders;
  const uint32_t p = (sectors >> kCylinderShift) - fixed;
  PartitionSpans spans{};
  spans.part[0] = {kFirstPartitionStart, kSectorsPerCylinder * p - kFirstPartitionStart};
  for (int k = 1; k < kMbrEntryCount; ++k) {
    spans.part[k] = {spans.part[k - 1].first + spans.part[k - 1].count,
                     kPartitionCylinders[k] * kSectorsPerCylinder};
  }
  return spans;
}

static_assert(PartitionLayout(2097152).part[1].first == 868352, "1 GiB: partition 2 start");
static_assert(PartitionLayout(2097152).part[1].count == 819200, "partition 2 is 400 MiB");
