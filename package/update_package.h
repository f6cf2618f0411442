// The update package reader.
//
// A package is laid out as base/package_format.h says: a 40-byte header, the
// extraLength bytes it announces, and module records back to back.
//
// Init scans the package once and notes, for each module of the module
// table (storage/modules.h), the version, size and absolute payload offset
// of its last record: the position of the stream after the record's size,
// so that bytes which match no tag before a record cannot shift it. No
// payload is held in memory except the OEM info payload, which the reader
// loads and owns, and the first extra bytes (the manifest's room), kept so
// that the manifest check decides from the bytes this scan read. The scan
// logs to standard output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/package_format.h"

class UpdatePackageInfoGetter {
 public:
  // The package header as it is in the file. Only extraLength is used.
  struct VelUpdate {
    VelUpdate();
    char data[kPackageHeaderDataBytes];
    int32_t extraLength;
  };

  // What the scan read after the last whole record (a record whose tag,
  // version and size were all in the file), or after the extra bytes when
  // there is none, up to the file's end: a stub too short to be a record's
  // header. `bytes` is 1 to 11 when the scan reached the file's end with
  // that many there, else 0 (the file ends at a record's end, or more
  // follows, or the scan stopped before the end).
  struct Tail {
    int64_t at = 0;
    int bytes = 0;
    unsigned char data[kRecordHeadBytes - 1] = {};
  };

  // One module's entry; all zero for a module the package does not carry.
  struct Package {
    Package();
    char tag[kRecordTagBytes];  // the tag word the record was read under, not NUL-terminated
    int32_t version;
    int32_t size;    // payload length in bytes
    int32_t offset;  // absolute position of the payload in the package
  };

  // Every record zero, no OEM info data.
  UpdatePackageInfoGetter();
  // Releases the OEM info payload.
  ~UpdatePackageInfoGetter();
  UpdatePackageInfoGetter(const UpdatePackageInfoGetter &) = delete;
  UpdatePackageInfoGetter &operator=(const UpdatePackageInfoGetter &) = delete;

  // Scans `package`, which must stand at the start of the file; the caller
  // keeps the stream and positions it again before reading from it.
  // Always returns 1. Called once per reader.
  //
  // Records with a negative size end the scan: the record is noted as read
  // (so its size says "no data") and nothing after it is read. A negative
  // extraLength, or one that leaves no room for a record below 2 GiB, yields
  // no records. A record whose next one would begin beyond the 32-bit offset
  // range ends the scan after it. An OEM info payload longer than the OEMInfo
  // region is noted but not loaded; one cut short by the end of the file is
  // zero beyond the bytes the file holds.
  int Init(FILE *package);

  // The header and the first extra bytes as this scan read them, for the
  // manifest check (package/manifest.h), which must not read them again:
  // valid for the reader's life.
  const PackageHead &GetHead() const { return head; }
  // Valid after Init: the bytes the scan read past the last whole record.
  const Tail &GetTail() const { return tail; }

  // Valid after Init; 0 for a module the package does not carry.
  int GetBootVersion() const { return boot.version; }
  int GetBootSize() const { return boot.size; }
  int GetBootOffset() const { return boot.offset; }
  int GetHardInfoVersion() const { return hardInfo.version; }
  int GetHardInfoSize() const { return hardInfo.size; }
  int GetHardInfoOffset() const { return hardInfo.offset; }
  int GetOEMInfoVersion() const { return oemInfo.version; }
  int GetOEMInfoSize() const { return oemInfo.size; }
  int GetOEMInfoOffset() const { return oemInfo.offset; }
  int GetRecKernelVersion() const { return recKernel.version; }
  int GetRecKernelSize() const { return recKernel.size; }
  int GetRecKernelOffset() const { return recKernel.offset; }
  int GetRecFileSystemVersion() const { return recFileSystem.version; }
  int GetRecFileSystemSize() const { return recFileSystem.size; }
  int GetRecFileSystemOffset() const { return recFileSystem.offset; }
  int GetKernelVersion() const { return kernel.version; }
  int GetKernelSize() const { return kernel.size; }
  int GetKernelOffset() const { return kernel.offset; }
  int GetLogoVersion() const { return logo.version; }
  int GetLogoSize() const { return logo.size; }
  int GetLogoOffset() const { return logo.offset; }
  int GetFileSystemVersion() const { return fileSystem.version; }
  int GetFileSystemSize() const { return fileSystem.size; }
  int GetFileSystemOffset() const { return fileSystem.offset; }

  // The loaded OEM info payload (GetOEMInfoSize bytes, a valid pointer even
  // for size 0), or null when no OEM info record was loaded. Owned by the
  // reader and valid for its whole life.
  const char *GetOEMInfoData() const { return oemInfoData; }

  // The record of the module in slot `slot` of the module table (0 to 7):
  // the same values as the named getters, for callers that walk the table.
  const Package &GetRecord(int slot) const;

  // A record that the checked manifest lists compressed, which no scan finds
  // (package/compressed_package.h): `record` as the manifest gives it (the
  // plain payload's size, the frames' offset) and, for OEM info, `oemData`:
  // its plain payload as new[] bytes, taken over (nullptr: not loaded).
  void TakeRecord(int slot, const Package &record, char *oemData);

 private:
  // The member that holds the record of the module in `slot`.
  static Package UpdatePackageInfoGetter::*RecordOf(int slot);
  // Called right after a tag word matched: reads the record's version and
  // size, notes `payloadOffset` (where the stream stands after them) and
  // skips the payload (loads it for OEM info). False when nothing more may
  // be read. A record whose version and size were in the file moves the
  // tail behind its payload; else its bytes join the tail.
  bool _GetLeftValue(Package &record, int payloadOffset, FILE *package);
  void _LoadOEMInfo(FILE *package);
  // Reads the first extra bytes into `head` (the stream stands after the
  // header and moves by head.extraRead).
  void KeepExtraBytes(FILE *package);
  // Bytes the scan read since the last whole record; beyond the tail's room
  // they are only counted.
  void AddToTail(const void *bytes, size_t count);

  // In slot order, the order of the module table.
  Package boot;
  Package hardInfo;
  Package oemInfo;
  Package recKernel;
  Package recFileSystem;
  Package kernel;
  Package logo;
  Package fileSystem;
  char *oemInfoData;
  PackageHead head;
  unsigned char *extraBytes;  // head.extra, owned
  Tail tail;
  int64_t tailRead = 0;  // bytes read since the last whole record
};

extern UpdatePackageInfoGetter *g_updatePackageInfo;
