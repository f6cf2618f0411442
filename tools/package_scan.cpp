// The package walk of updpkg list, plan and check.
#include "tools/package_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "base/le.h"
#include "base/package_format.h"
#include "package/manifest.h"
#include "partition/layout.h"
#include "storage/builtin_info.h"

namespace package_scan {

namespace {

// Walks a package front to back, keeping a record for each tag it matches and a text warning for
// each oddity it meets. Scan reads the header, then steps from tag to tag by each record's own
// size, or 4 bytes at a time where no tag matches. Lengths and offsets are added in 64 bits, so a
// large size cannot wrap the position. Results gather in the caller's Listing, and damage adds a
// warning rather than making Scan fail. The OEM helpers look only at bytes already in memory,
// while CheckOEM fetches those bytes for Scan.
constexpr size_t kProjectOffset = 4;
constexpr size_t kProjectField = sizeof(OEMInfoModule::project);

constexpr int64_t kHeaderBytes = kPackageHeaderBytes;
constexpr int64_t kHeaderDataBytes = kPackageHeaderDataBytes;

int32_t GetSigned32(const unsigned char *in) { return static_cast<int32_t>(GetLe32(in)); }

void Warn(Listing *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text past 511 characters is cut by vsnprintf, not refused. The attribute on the declaration has
// GCC and Clang check the arguments against the format.
void Warn(Listing *l, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  l->warnings.push_back(text);
}

// Returns the count really read: short at the end of the file or on a read error, 0 when the seek
// fails. Callers compare it with what they asked for.
size_t ReadAt(FILE *f, int64_t at, void *buffer, size_t count) {
  if (fseeko(f, at, SEEK_SET) != 0) return 0;
  return fread(buffer, 1, count, f);
}

// Turns a whole run of unmatched words into one warning and resets the count, so calling it with
// no run open does nothing. Words at 40 and 44 before a tag at 48 give "8 bytes at offset 40".
void FlushUnmatched(Listing *l, int64_t *start, int64_t *bytes) {
  if (*bytes > 0) {
    Warn(l, "%" PRId64 " bytes at offset %" PRId64 " match no tag (passed over 4 at a time)",
         *bytes, *start);
  }
  *bytes = 0;
}

void CheckOEM(FILE *f, Record *r, const std::string &name, Listing *l) {
  // Zeroed because a cut payload fills only part of it. With size 68 but 30 bytes present, the
  // zeros count as a NUL in the name field, so only Scan's warning about the cut appears.
  unsigned char head[kOEMInfoRecordBytes] = {};
  const size_t want = static_cast<size_t>(std::min<int64_t>(r->present, sizeof(head)));
  const size_t got = ReadAt(f, r->tagAt + kRecordHeadBytes, head, want);
  r->project = OEMProject(head, static_cast<int64_t>(got));
  for (const std::string &w : OEMWarnings(head, r->size)) {
    Warn(l, "%s: %s", name.c_str(), w.c_str());
  }
}

}  // namespace

std::string ShowWord(const unsigned char *word) {
  std::string text;
  for (int i = 0; i < 4 && word[i] != 0; ++i) {
    if (word[i] >= 0x20 && word[i] < 0x7F) {
      text += static_cast<char>(word[i]);
    } else {
      // Four characters and the NUL: byte 0x01 becomes \x01, which fills the buffer exactly.
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02X", word[i]);
      text += hex;
    }
  }
  return text;
}

uint64_t RegionLimit(const ModuleInfo &module) {
  // A regionLength of 0 stands for a module without a tail region. The uint64_t operand comes
  // first so that the whole product is computed in 64 bits.
  return module.regionLength != 0
             ? module.regionLength
             : uint64_t{kPartitionCylinders[1]} * kSectorsPerCylinder * kSectorSize;
}

std::string OEMProject(const unsigned char *data, int64_t size) {
  // Must come before the subtraction below, where a size under 4 would wrap to a huge size_t.
  if (data == nullptr || size <= static_cast<int64_t>(kProjectOffset)) return "";
  // Data of 10 bytes leaves room for 6 name characters; from 68 bytes on, the 64-byte field is the
  // limit. No NUL is needed within it.
  const size_t room =
      std::min(static_cast<size_t>(size) - kProjectOffset, static_cast<size_t>(kProjectField));
  const char *field = reinterpret_cast<const char *>(data) + kProjectOffset;
  return std::string(field, strnlen(field, room));
}

std::vector<std::string> OEMWarnings(const unsigned char *head, int64_t size) {
  std::vector<std::string> warnings;
  // Also guards the search below, which reads head up to byte 67: a shorter payload never gets
  // there.
  if (size < static_cast<int64_t>(kOEMInfoRecordBytes)) {
    warnings.push_back("OEM info of " + std::to_string(size) +
                       " bytes is shorter than the 68-byte OEM record: the device keeps stale "
                       "bytes after it");
  } else if (memchr(head + kProjectOffset, '\0', kProjectField) == nullptr) {
    warnings.push_back(
        "OEM info has no NUL in its project name field (bytes 4-67): the device's name "
        "would run past its record");
  }
  return warnings;
}

// False only when the size cannot be taken or the file is not a regular one; a malformed package
// still returns true, with warnings.
bool Scan(FILE *f, Listing *l) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  l->fileSize = st.st_size;
  unsigned char header[kHeaderBytes] = {};
  const size_t got = ReadAt(f, 0, header, sizeof(header));
  if (got < sizeof(header)) {
    Warn(l, "the file ends inside the 40-byte header: no records");
    return true;
  }
  l->extraLength = GetSigned32(header + kHeaderDataBytes);
  // The upper bound leaves room for one record head after the extra bytes. A negative length would
  // put the first record inside the header.
  if (l->extraLength < 0 || l->extraLength > kMaxPackageBytes - kHeaderBytes - kRecordHeadBytes) {
    Warn(l, "extraLength %" PRId32 " is out of range: the reader reads no records", l->extraLength);
    return true;
  }
  int64_t at = kHeaderBytes + l->extraLength;
  // Ending exactly at the file's end is allowed: the loop then reads nothing and stops at once.
  if (at > l->fileSize) {
    Warn(l, "the %" PRId32 " extra header bytes run past the end of the file", l->extraLength);
    return true;
  }
  int64_t unmatchedAt = 0, unmatched = 0;
  for (;;) {
    unsigned char word[4];
    const size_t n = ReadAt(f, at, word, sizeof(word));
    if (n < sizeof(word)) {
      FlushUnmatched(l, &unmatchedAt, &unmatched);
      if (n > 0) Warn(l, "%zu trailing bytes at offset %" PRId64 " are too short for a tag", n, at);
      break;
    }
    const ModuleInfo *module = MatchTag(reinterpret_cast<const char *>(word));
    if (module == nullptr) {
      // The start is noted only for the first word of a run; later words just add to the count.
      if (unmatched == 0) unmatchedAt = at;
      unmatched += 4;
      at += 4;
      continue;
    }
    FlushUnmatched(l, &unmatchedAt, &unmatched);
    const int64_t payloadAt = at + kRecordHeadBytes;
    // Beyond a 32-bit offset the reader stops without noting the record.
    if (payloadAt > kMaxPackageBytes) {
      Warn(l,
           "a record at offset %" PRId64
           " cannot be addressed with a 32-bit offset; the reader stops",
           at);
      break;
    }

    Record r{};
    r.tagAt = at;
    r.module = module;
    memcpy(r.word, word, 4);
    // Zeroed so that a cut head yields defined values: bytes missing from the file count as 0 in
    // version and size.
    unsigned char fields[8] = {};
    r.complete = ReadAt(f, at + 4, fields, sizeof(fields)) == sizeof(fields);
    r.version = GetSigned32(fields);
    r.size = GetSigned32(fields + 4);
    r.readerOffset = static_cast<int32_t>(payloadAt);
    // With 100 bytes in the file, a payload at 60 and size 50, 40 are present. The outer max
    // covers a negative size and a payload offset past the end.
    r.present = std::max<int64_t>(0, std::min<int64_t>(l->fileSize - payloadAt, r.size));
    const std::string name = "#" + std::to_string(l->records.size() + 1) + " " + ShowWord(word);

    // The record is kept, but the walk must end: a size of -12 would bring it back to the same tag
    // for ever.
    if (r.size < 0) {
      l->records.push_back(r);
      Warn(l, "%s: negative size %" PRId32 ": the reader stops here and the update finds no data",
           name.c_str(), r.size);
      break;
    }
    // The else keeps a cut head from being reported a second time as a payload overrun.
    if (!r.complete) {
      const int64_t head = std::min<int64_t>(kRecordHeadBytes, l->fileSize - at);
      Warn(l,
           "%s: the record's header is cut: %" PRId64
           " of its %d bytes are in the file, so it "
           "has no whole version or size",
           name.c_str(), head, static_cast<int>(kRecordHeadBytes));
    } else if (payloadAt + r.size > l->fileSize) {
      Warn(l,
           "%s: the record runs past the end of the file (%" PRId64 " of %" PRId32
           " payload bytes present)",
           name.c_str(), r.present, r.size);
    }
    if (static_cast<uint64_t>(r.size) > RegionLimit(*module)) {
      Warn(l, "%s: %" PRId32 " bytes do not fit the %s region of %" PRIu64 " bytes", name.c_str(),
           r.size, module->name, RegionLimit(*module));
    }
    // Has to run before the push, which copies r: a project name set later would not reach the
    // listing.
    if (module->slot == kSlotOEMInfo) CheckOEM(f, &r, name, l);
    l->records.push_back(r);
    // Stops when another record head would no longer fit under the limit, and warns only if the
    // file goes on after this payload.
    if (payloadAt + r.size + kRecordHeadBytes > kMaxPackageBytes) {
      if (payloadAt + r.size < l->fileSize) {
        Warn(l, "%s: nothing after it can be addressed with a 32-bit offset; the reader stops",
             name.c_str());
      }
      break;
    }
    // The next tag is sought right after the payload, with no rounding to 4: a tag at 40 with size
    // 5 leads to 57. Even a size of 0 moves on by the record head.
    at = payloadAt + r.size;
  }
  // A compressed package's records are its manifest's: that the scan finds
  // none is what keeps older updaters from them.
  ManifestCheck check;
  const KeySet none = {nullptr, 0};
  // The manifest is read only when no record was found, and without keys, as only its compressed
  // flag matters here.
  if (l->records.empty() &&
      !(CheckPackageManifest(f, none, &check) == 1 && check.manifest.IsCompressed())) {
    Warn(l, "no module records: an update with it writes nothing");
  }
  return true;
}

}  // namespace package_scan
