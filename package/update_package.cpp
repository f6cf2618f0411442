#include "package/update_package.h"

#include <cstring>
#include <new>

#include "base/package_format.h"
#include "storage/modules.h"

UpdatePackageInfoGetter *g_updatePackageInfo = nullptr;

namespace {

// The header, and a record's tag, version and size, come straight from the
// file into these records (the device, like the host, is little-endian).
static_assert(sizeof(UpdatePackageInfoGetter::VelUpdate) == kPackageHeaderBytes, "header layout");
static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "record is 16 bytes");

constexpr int64_t kMaxOffset = kMaxPackageBytes;

// A read whose result the format leaves untested: what it cannot fill keeps
// the zero it was given.
void ReadUntested(void *buffer, size_t count, FILE *package) {
  const size_t got = fread(buffer, 1, count, package);
  (void)got;
}

}  // namespace

UpdatePackageInfoGetter::VelUpdate::VelUpdate() { std::memset(this, 0, sizeof(*this)); }

UpdatePackageInfoGetter::Package::Package() : tag{0, 0, 0, 0}, version(0), size(0), offset(0) {}

UpdatePackageInfoGetter::UpdatePackageInfoGetter() : oemInfoData(nullptr), extraBytes(nullptr) {}

UpdatePackageInfoGetter::~UpdatePackageInfoGetter() {
  delete[] oemInfoData;
  delete[] extraBytes;
}

UpdatePackageInfoGetter::Package UpdatePackageInfoGetter::*UpdatePackageInfoGetter::RecordOf(
    int slot) {
  // The records are fields in slot order.
  static Package UpdatePackageInfoGetter::*const kBySlot[kModuleCount] = {
      &UpdatePackageInfoGetter::boot,          &UpdatePackageInfoGetter::hardInfo,
      &UpdatePackageInfoGetter::oemInfo,       &UpdatePackageInfoGetter::recKernel,
      &UpdatePackageInfoGetter::recFileSystem, &UpdatePackageInfoGetter::kernel,
      &UpdatePackageInfoGetter::logo,          &UpdatePackageInfoGetter::fileSystem,
  };
  return kBySlot[slot];
}

int UpdatePackageInfoGetter::Init(FILE *package) {
  VelUpdate header;
  head.whole = fread(&header, 1, sizeof(header), package) == sizeof(header);
  head.extraLength = head.whole ? header.extraLength : 0;

  // A negative extraLength would seek backwards into the header.
  bool scanning = header.extraLength >= 0 &&
                  header.extraLength <= kMaxOffset - kPackageHeaderBytes - kRecordHeadBytes;
  if (scanning) {
    KeepExtraBytes(package);
    fseek(package, header.extraLength - head.extraRead, SEEK_CUR);
  }

  tail = Tail();
  tail.at = kPackageHeaderBytes + static_cast<int64_t>(head.extraLength);
  tailRead = 0;
  char word[4];
  while (scanning) {
    const size_t got = fread(word, 1, sizeof(word), package);
    if (got < sizeof(word)) {
      AddToTail(word, got);
      // Only the file's end shows what is left; a failed read is the caller's.
      if (!ferror(package) && tailRead < kRecordHeadBytes) tail.bytes = static_cast<int>(tailRead);
      break;
    }
    const ModuleInfo *module = MatchTag(word);
    if (module == nullptr) {
      AddToTail(word, sizeof(word));
      continue;  // the next 4 bytes are tried as a tag word
    }
    // The payload follows the version and size: its offset is where the
    // stream stands, whatever came before the record.
    const int64_t tagEnd = ftello(package);
    const int64_t payload = tagEnd + kRecordHeadBytes - static_cast<int64_t>(sizeof(word));
    if (tagEnd < 0 || payload > kMaxOffset) break;  // no 32-bit offset can name it
    Package &record = this->*RecordOf(module->slot);
    std::memcpy(record.tag, word, sizeof(word));
    AddToTail(word, sizeof(word));
    scanning = _GetLeftValue(record, static_cast<int>(payload), package);
  }
  puts("...read end...");
  return 1;
}

void UpdatePackageInfoGetter::AddToTail(const void *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i, ++tailRead) {
    if (tailRead < static_cast<int64_t>(sizeof tail.data)) {
      tail.data[tailRead] = static_cast<const unsigned char *>(bytes)[i];
    }
  }
}

void UpdatePackageInfoGetter::KeepExtraBytes(FILE *package) {
  const int keep =
      head.extraLength < kPackageHeadExtraBytes ? head.extraLength : kPackageHeadExtraBytes;
  delete[] extraBytes;
  extraBytes = keep > 0 ? new (std::nothrow) unsigned char[keep] : nullptr;
  head.kept = keep == 0 || extraBytes != nullptr;
  head.extra = extraBytes;
  head.extraRead = extraBytes != nullptr
                       ? static_cast<int>(fread(extraBytes, 1, static_cast<size_t>(keep), package))
                       : 0;
}

bool UpdatePackageInfoGetter::_GetLeftValue(Package &record, int payloadOffset, FILE *package) {
  printf("[ reading %.4s ]\n", record.tag);
  record.offset = payloadOffset;
  // A record cut short by the end of the file reads as zero where it ends.
  unsigned char rest[kRecordHeadBytes - kRecordTagBytes] = {};
  const size_t got = fread(rest, 1, sizeof rest, package);
  std::memcpy(&record.version, rest + kRecordVersionAt - kRecordTagBytes, sizeof(record.version));
  std::memcpy(&record.size, rest + kRecordSizeAt - kRecordTagBytes, sizeof(record.size));
  if (got == sizeof rest) {
    tail = Tail();
    tail.at = static_cast<int64_t>(payloadOffset) + (record.size > 0 ? record.size : 0);
    tailRead = 0;
  } else {
    AddToTail(rest, got);
  }

  bool more = false;
  if (record.size < 0) {
    // Seeking backwards could read the same words for ever: stop here, with
    // the size left negative so that the update finds no data.
    if (&record == &oemInfo) {
      delete[] oemInfoData;
      oemInfoData = nullptr;
    }
  } else {
    if (&record == &oemInfo) {
      _LoadOEMInfo(package);
    } else {
      fseek(package, record.size, SEEK_CUR);
    }
    // A following record could not be addressed with a 32-bit offset.
    more = static_cast<int64_t>(payloadOffset) + record.size + kRecordHeadBytes <= kMaxOffset;
  }

  printf("version = %d\n", record.version);
  printf("size = %d\n", record.size);
  printf("offset = %d\n\n\n", record.offset);
  return more;
}

void UpdatePackageInfoGetter::_LoadOEMInfo(FILE *package) {
  // The last OEM info record wins, loaded or not.
  delete[] oemInfoData;
  oemInfoData = nullptr;

  const uint32_t size = static_cast<uint32_t>(oemInfo.size);
  if (size > kModules[kSlotOEMInfo].regionLength) {
    // It could never be written to its region; do not hold it either.
    puts("oem info too large, not loaded");
  } else {
    // Zero-filled, so that a payload cut short by the end of the file reads
    // as zero beyond what the file holds.
    oemInfoData = new (std::nothrow) char[size]();
    if (oemInfoData == nullptr) puts("oem info not loaded, out of memory");
  }
  if (oemInfoData != nullptr) {
    ReadUntested(oemInfoData, size, package);
  } else {
    fseek(package, oemInfo.size, SEEK_CUR);
  }
}

const UpdatePackageInfoGetter::Package &UpdatePackageInfoGetter::GetRecord(int slot) const {
  return this->*RecordOf(slot);
}

void UpdatePackageInfoGetter::TakeRecord(int slot, const Package &record, char *oemData) {
  this->*RecordOf(slot) = record;
  if (slot != kSlotOEMInfo) return;
  delete[] oemInfoData;
  oemInfoData = oemData;
}
