/*
 * Supplies a table of ways to damage an unsigned package of three records, each with a piece of
 * the text expected for it. The damage functions edit the package's bytes in place and find their
 * targets from the sizes in kRecords, not by reading the package. Each one therefore needs an
 * undamaged package built from DamageRecords(), since an earlier cut or insertion would shift the
 * offsets.
 */
#include "tests/unit/common/manifest_damage.h"

#include <cstdint>

namespace {

// The cases below repeat these tags, versions and sizes in their expected texts and offsets (1001
// is 1000 with its lowest bit flipped, 299990 is 300000 less 10), so a change here must be carried
// through there.
const std::vector<TestRecord> kRecords = {
    {"boot", 3, std::string(1000, 'b')},
    {"kn", 4, std::string(70000, 'k')},
    {"fs", 5, std::string(300000, 'f')},
};

// Offsets in the unsigned package of kRecords.
const int kExtra = ManifestBytes(3, false);
constexpr int kManifestAt = 40;
// Counts from 0, while the expected texts count entries from 1. An entry takes 48 bytes (208 for
// four less 160 for three) and the head 16, so EntryAt(1) is 40 + 16 + 48 = 104. Inside an entry
// the version is at 4, the size at 8, the offset at 12 and the digest at 16.
int EntryAt(int i) { return kManifestAt + kManifestHeadBytes + kManifestEntryBytes * i; }
int64_t RecordAt(int i) { return RecordAt(kRecords, i, kExtra); }
// Copies the 12 bytes of tag, version and size together with the payload, so the result stays
// valid while p is edited.
std::string RecordBytes(const std::string &p, int i) {
  return p.substr(static_cast<size_t>(RecordAt(i)), 12 + kRecords[i].payload.size());
}

// Flipping one bit is sure to change the byte, whatever it held, and keeps the length.
void Flip(std::string &p, int64_t at) { p[static_cast<size_t>(at)] ^= 0x01; }
void Put32(std::string &p, int64_t at, int32_t v) {
  p.replace(static_cast<size_t>(at), 4, TestLe32(v));
}

}  // namespace

const std::vector<TestRecord> &DamageRecords() { return kRecords; }

// Built once, on the first call, so the reference stays good for later callers. The functions
// capture nothing and work out their offsets only when run.
const std::vector<DamageCase> &ManifestDamageCases() {
  static const std::vector<DamageCase> cases = {DamageCase{"FirstPayloadByte", [](std::string &p) { Flip(p, RecordAt(0) + 12); },
                   "entry 1 (boot): payload SHA-256"},
        DamageCase{"MiddlePayloadByte", [](std::string &p) { Flip(p, RecordAt(1) + 12 + 35000); },
                   "entry 2 (kn): payload SHA-256"},
        DamageCase{"LastPayloadByte",
                   [](std::string &p) { Flip(p, static_cast<int64_t>(p.size()) - 1); },
                   "entry 3 (fs): payload SHA-256"},
        DamageCase{"EntryDigest", [](std::string &p) { Flip(p, EntryAt(1) + 16 + 31); },
                   "entry 2 (kn): payload SHA-256"},
        DamageCase{"EntryTag", [](std::string &p) { p[EntryAt(0) + 1] = 'x'; },
                   "entry 1: tag 'bxot' names no module"},
        DamageCase{"EntryVersion", [](std::string &p) { Flip(p, EntryAt(2) + 4); },
                   "entry 3 (fs): the record at offset"},
        DamageCase{"EntrySize", [](std::string &p) { Flip(p, EntryAt(0) + 8); },
                   "expected tag 'boot' version 3 size 1001"},
        DamageCase{"EntryOffset", [](std::string &p) { Flip(p, EntryAt(1) + 12); },
                   "entry 2 (kn): payload at offset"},
        DamageCase{"RecordSize", [](std::string &p) { Put32(p, RecordAt(1) + 8, 69999); },
                   "size 69999, expected tag 'kn' version 4 size 70000"},
        DamageCase{"RecordTag",
                   [](std::string &p) {
                     // Only the tag's two letters change; version 4 and size 70000 still match the
                     // entry, so the tag alone is at odds.
                     p[RecordAt(1)] = 'f';
                     p[RecordAt(1) + 1] = 's';
                   },
                   "entry 2 (kn): the record at offset"},
        DamageCase{
            "RecordAppended",
            [](std::string &p) { p += std::string("logo") + TestLe32(1) + TestLe32(2) + "LL"; },
            "bytes after the last entry's payload"},
        DamageCase{"RecordRemoved",
                   [](std::string &p) {
                     // The third record moves up to where the second entry expects its own.
                     p.erase(static_cast<size_t>(RecordAt(1)), RecordBytes(p, 1).size());
                   },
                   "entry 2 (kn): the record at offset"},
        DamageCase{"RecordsReordered",
                   [](std::string &p) {
                     // Both copies are taken before the replace. The swapped pair has the same
                     // total length, so the third record stays in place and the first entry is the
                     // first to disagree.
                     const std::string a = RecordBytes(p, 0), b = RecordBytes(p, 1);
                     p.replace(static_cast<size_t>(RecordAt(0)), a.size() + b.size(), b + a);
                   },
                   "entry 1 (boot): the record at offset"},
        DamageCase{
            "RecordDuplicated",
            [](std::string &p) { p.insert(static_cast<size_t>(RecordAt(1)), RecordBytes(p, 0)); },
            "entry 2 (kn): the record at offset"},
        DamageCase{"BytesBeforeTheFirstRecord",
                   [](std::string &p) { p.insert(static_cast<size_t>(RecordAt(0)), "JUNK"); },
                   "entry 1 (boot): the record at offset"},
        DamageCase{"CutInAPayload", [](std::string &p) { p.resize(p.size() - 10); },
                   "entry 3 (fs): the file ends 299990 bytes into its payload of 300000"},
        DamageCase{"CutInARecordHead",
                   [](std::string &p) { p.resize(static_cast<size_t>(RecordAt(2) + 5)); },
                   "entry 3 (fs): expected its record at offset"},
        DamageCase{"CutInTheManifest", [](std::string &p) { p.resize(EntryAt(1)); },
                   "the file ends inside the manifest"},
        DamageCase{"Lengthened", [](std::string &p) { p += '\0'; },
                   "bytes after the last entry's payload"},
        DamageCase{"CountZero", [](std::string &p) { Put32(p, kManifestAt + 8, 0); },
                   "the manifest claims 0 entries"},
        DamageCase{"Count65", [](std::string &p) { Put32(p, kManifestAt + 8, 65); },
                   "the manifest claims 65 entries"},
        DamageCase{"CountBeyondExtraLength", [](std::string &p) { Put32(p, kManifestAt + 8, 4); },
                   "the manifest of 4 entries needs 208 bytes, the extra header bytes are 160"},
        DamageCase{"SignedFlagWithoutRoom", [](std::string &p) { Put32(p, kManifestAt + 12, 1); },
                   "needs 224 bytes"},
        DamageCase{"UnknownFlag", [](std::string &p) { Put32(p, kManifestAt + 12, 16); },
                   "unknown flags 0x00000010"},
        DamageCase{"NegativeEntrySize",
                   [](std::string &p) {
                     // Entry and record get the same -1, so they still agree with each other and
                     // the sign is what is left to object to.
                     Put32(p, EntryAt(0) + 8, -1);
                     Put32(p, RecordAt(0) + 8, -1);
                   },
                   "entry 1 (boot): negative size -1"},
        DamageCase{"ExtraLengthShorterThanTheHead",
                   [](std::string &p) { p.replace(36, 4, TestLe32(12)); },
                   "the manifest's head is cut short"}};
  return cases;
}
