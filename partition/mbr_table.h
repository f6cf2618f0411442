// The one reading of an MBR's primary entries, for every reader of a table:
// the partition tool's dump, the simulated kernel, the desk tools.
#pragma once

#include <cstdint>

#include "base/le.h"
#include "partition/layout.h"

struct MbrEntry {
  uint8_t head[8];                            // as it lies: status, first CHS, type, last CHS
  uint32_t first;                             // sector
  uint32_t count;                             // sectors
  uint8_t status() const { return head[0]; }  // 0x80: active
  uint8_t type() const { return head[4]; }
};

struct MbrTable {
  bool signature;                  // 0x55 0xAA at kMbrSignatureAt
  MbrEntry entry[kMbrEntryCount];  // entry[0] is partition 1
};

// The entries of the kMbrBytes bytes at `sector`, whether or not the
// signature is there: the caller decides what an unsigned table means.
inline MbrTable ParseMbr(const unsigned char *sector) {
  MbrTable table{};
  table.signature = sector[kMbrSignatureAt] == 0x55 && sector[kMbrSignatureAt + 1] == 0xAA;
  for (int k = 0; k < kMbrEntryCount; ++k) {
    const unsigned char *e = sector + kMbrFirstEntryAt + kMbrEntryBytes * static_cast<size_t>(k);
    MbrEntry &entry = table.entry[k];
    for (int i = 0; i < 8; ++i) entry.head[i] = e[i];
    entry.first = GetLe32(e + kMbrEntryFirstAt);
    entry.count = GetLe32(e + kMbrEntryCountAt);
  }
  return table;
}
