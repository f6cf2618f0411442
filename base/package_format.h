// The update package's byte layout: a 40-byte header (36 bytes of data, then
// a signed 32-bit extraLength), the extraLength bytes it announces, and module
// records back to back up to the end of the file: a 4-byte tag, a signed
// 32-bit version, a signed 32-bit size and `size` payload bytes. All integers
// are little-endian.
#pragma once

#include <cstdint>

constexpr int kPackageHeaderBytes = 40;
constexpr int kPackageHeaderDataBytes = 36;  // extraLength follows them
constexpr int kRecordHeadBytes = 12;         // tag, version, size
constexpr int kRecordTagBytes = 4;
constexpr int kRecordVersionAt = 4;  // within a record's head
constexpr int kRecordSizeAt = 8;
// Offsets and sizes are signed 32-bit: a package describes at most this much.
constexpr int64_t kMaxPackageBytes = INT32_MAX;

// The start of a package as one read of it saw it: the header's extraLength
// and the first min(extraLength, kPackageHeadExtraBytes) extra bytes (fewer
// when the file ends first). The manifest check decides from these bytes,
// so that a card that reads differently the second time cannot turn a
// package with a manifest into one without.
constexpr int kPackageHeadExtraBytes = 148 * 1024;
struct PackageHead {
  bool whole = false;  // all 40 header bytes were read
  bool kept = true;    // false: no memory to keep the extra bytes
  int32_t extraLength = 0;
  const unsigned char *extra = nullptr;
  int extraRead = 0;
};
