/*
 * Makes test packages, payloads, OEM data and a partition table byte by byte, taking only the
 * module tags and the partition layout from the product's code.
 */
#include "tests/unit/common/test_bytes.h"

#include <cstdint>
#include <cstring>

#include "partition/layout.h"
#include "storage/modules.h"

std::string Le32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(u >> (8 * i));
  return bytes;
}

std::string PackageBytes(const std::vector<PackageRecord> &records) {
  std::string bytes(36, 'h');
  bytes += Le32(0);
  for (const PackageRecord &r : records) {
    // Built with an explicit length, so the tag need not end in a NUL.
    std::string tag(kModules[r.slot].tag, kModules[r.slot].tagLength);
    tag.resize(4, '\0');
    bytes += tag + Le32(r.version) + Le32(static_cast<int32_t>(r.payload.size())) + r.payload;
  }
  return bytes;
}

std::string Payload(size_t n, int seed) {
  std::string bytes(n, '\0');
  // i * 13 alone would repeat every 256 bytes; i / 251 shifts later stretches, so with seed 0 byte
  // 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 13 + seed + i / 251) & 0xFF);
  return bytes;
}

std::string OEMData(const std::string &project) {
  std::string data = "\1\2\3\4" + project;
  // Also cuts a project longer than 64 bytes.
  data.resize(68, '\0');
  return data;
}

std::string Partition2Mbr(uint32_t sectors) {
  const PartitionSpan part2 = PartitionLayout(sectors).part[1];
  std::string mbr(512, '\0');
  const auto put32 = [&](size_t at, uint32_t v) {
    mbr.replace(at, 4, Le32(static_cast<int32_t>(v)));
  };
  // The table starts at 446 with 16-byte entries, so the second entry's type is at 466.
  mbr[446 + 16 + 4] = static_cast<char>(0x83);
  put32(446 + 16 + 8, part2.first);
  put32(446 + 16 + 12, part2.count);
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  return mbr;
}
