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
