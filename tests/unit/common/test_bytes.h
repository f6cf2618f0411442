// Bytes that tests lay on a device or a card, made independently of the
// product's tools: update packages and a partition table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The 4 little-endian bytes of v.
std::string Le32(int32_t v);

struct PackageRecord {
  int slot;  // ModuleSlot
  int version;
  std::string payload;
};

// A 40-byte header (36 bytes of 'h', extraLength 0), then the records back to
// back, each under its module's tag padded with NULs to 4 bytes.
std::string PackageBytes(const std::vector<PackageRecord> &records);

// n bytes that differ from place to place and from seed to seed.
std::string Payload(size_t n, int seed);

// OEM info data of 68 bytes with `project` at byte 4.
std::string OEMData(const std::string &project);

// An MBR whose only entry is partition 2 as the run lays it out on a device
// of `sectors` sectors (type 0x83).
std::string Partition2Mbr(uint32_t sectors);
