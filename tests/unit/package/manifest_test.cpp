#include "package/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/common/package_builder.h"

namespace {

const std::vector<TestRecord> kRecords = {
    {"boot", 3, std::string(1000, 'b')},
    {"kn", 4, std::string(70000, 'k')},
    {"fs", 5, std::string(300000, 'f')},  // more than one of the check's blocks
};

struct Outcome {
  int rc;
  ManifestCheck check;
};

Outcome Check(const std::string &bytes, std::vector<PublicKey> keys = {}) {
  Outcome o;
  std::string copy = bytes;
  FILE *f = fmemopen(copy.empty() ? nullptr : &copy[0], copy.size(), "rb");
  if (copy.empty()) f = tmpfile();
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  o.rc = CheckPackageManifest(f, set, &o.check);
  fclose(f);
  return o;
}

// Offsets in the unsigned package of kRecords.
const int kExtra = ManifestBytes(3, false);
constexpr int kManifestAt = 40;
int EntryAt(int i) { return kManifestAt + kManifestHeadBytes + kManifestEntryBytes * i; }
int64_t RecordAt(int i) { return RecordAt(kRecords, i, kExtra); }
std::string RecordBytes(const std::string &p, int i) {
  return p.substr(static_cast<size_t>(RecordAt(i)), 12 + kRecords[i].payload.size());
}

void Flip(std::string &p, int64_t at) { p[static_cast<size_t>(at)] ^= 0x01; }
void Put32(std::string &p, int64_t at, int32_t v) {
  p.replace(static_cast<size_t>(at), 4, TestLe32(v));
}

struct DamageCase {
  const char *name;
  std::function<void(std::string &)> damage;
  const char *reason;  // part of the one line that names the failure
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class ManifestDamage : public testing::TestWithParam<DamageCase> {};

// Each damaged package is refused, and the line says what failed.
TEST_P(ManifestDamage, IsRefusedWithItsReason) {
  std::string p = BuildPackage(kRecords);
  ASSERT_EQ(Check(p).rc, 1);
  GetParam().damage(p);
  const Outcome o = Check(p);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_TRUE(o.check.hasManifest);
  EXPECT_FALSE(o.check.foreign);
  EXPECT_NE(std::string(o.check.message).find(GetParam().reason), std::string::npos)
      << o.check.message;
}

INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestDamage,
    testing::Values(
        DamageCase{"FirstPayloadByte", [](std::string &p) { Flip(p, RecordAt(0) + 12); },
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
                     p.erase(static_cast<size_t>(RecordAt(1)), RecordBytes(p, 1).size());
                   },
                   "entry 2 (kn): the record at offset"},
        DamageCase{"RecordsReordered",
                   [](std::string &p) {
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
        DamageCase{"UnknownFlag", [](std::string &p) { Put32(p, kManifestAt + 12, 2); },
                   "unknown flags 0x00000002"},
        DamageCase{"NegativeEntrySize",
                   [](std::string &p) {
                     Put32(p, EntryAt(0) + 8, -1);
                     Put32(p, RecordAt(0) + 8, -1);
                   },
                   "entry 1 (boot): negative size -1"},
        DamageCase{"ExtraLengthShorterThanTheHead",
                   [](std::string &p) { p.replace(36, 4, TestLe32(12)); },
                   "the manifest's head is cut short"}),
    [](const testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST(Manifest, PaddingAfterTheManifestMustBeZero) {
  TestPackageOptions options;
  options.padding = 100;
  std::string p = BuildPackage(kRecords, options);
  EXPECT_EQ(Check(p).rc, 1);
  p[kManifestAt + ManifestBytes(3, false) + 99] = 1;
  const Outcome o = Check(p);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_NE(std::string(o.check.message).find("byte 299 after the manifest"), std::string::npos)
      << o.check.message;
}

TEST(Manifest, ValidPackageNamesWhatWasChecked) {
  const Outcome o = Check(BuildPackage(kRecords));
  EXPECT_EQ(o.rc, 1);
  EXPECT_STREQ(o.check.message, "3 records, digests match, not signed");
  EXPECT_EQ(o.check.manifest.count, 3);
  EXPECT_EQ(o.check.manifest.entries[2].offset, RecordAt(2) + 12);
}

// Empty payloads and a single record are valid manifests too.
TEST(Manifest, EmptyPayloadsAndOneRecord) {
  EXPECT_EQ(Check(BuildPackage({{"logo", 1, ""}})).rc, 1);
  EXPECT_EQ(Check(BuildPackage({{"boot", 1, ""}, {"kn", 2, ""}, {"fs", 3, "x"}})).rc, 1);
}

// Anything whose extra bytes do not begin with the magic has no manifest.
TEST(Manifest, WithoutTheMagicThereIsNoManifest) {
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  const std::vector<std::string> packages = {
      "",
      std::string(39, '\0'),
      BuildPackage(kRecords, none),
      std::string(36, '\0') + TestLe32(7) + "UPKGMAN",  // shorter than the magic
      std::string(36, '\0') + TestLe32(16) + "UPKGMAN2" + std::string(8, '\0'),
      std::string(36, '\0') + TestLe32(-1) + "UPKGMAN1"};
  for (const std::string &p : packages) {
    const Outcome o = Check(p);
    EXPECT_EQ(o.rc, 0) << p.size();
    EXPECT_FALSE(o.check.hasManifest);
    // With keys, no manifest is no signature.
    const Outcome k = Check(p, {TestPublicKey(0x11)});
    EXPECT_EQ(k.rc, kErrPackageDamaged);
    EXPECT_TRUE(k.check.foreign);
  }
}

TEST(Manifest, SignatureByAKeyOfTheSet) {
  TestPackageOptions options;
  options.manifest = ManifestKind::kSigned;
  options.seed = 0x22;
  const std::string p = BuildPackage(kRecords, options);
  const PublicKey a = TestPublicKey(0x11), b = TestPublicKey(0x22);

  Outcome o = Check(p, {a, b});
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.check.signedBy, 1);
  char fingerprint[17];
  KeyFingerprint(b, fingerprint);
  EXPECT_EQ(std::string(o.check.message),
            "3 records, digests match, signed by key " + std::string(fingerprint));

  o = Check(p, {a});
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_TRUE(o.check.foreign);
  KeyFingerprint(a, fingerprint);
  EXPECT_NE(std::string(o.check.message)
                .find("matches none of the keys: key " + std::string(fingerprint)),
            std::string::npos)
      << o.check.message;

  // Without keys the signature is not looked at; the digests still are.
  o = Check(p);
  EXPECT_EQ(o.rc, 1);
  EXPECT_STREQ(o.check.message, "3 records, digests match, signature not checked (no keys)");
}

TEST(Manifest, DamagedSignatureOrSignedBytes) {
  TestPackageOptions options;
  options.manifest = ManifestKind::kSigned;
  const std::vector<PublicKey> keys = {TestPublicKey(0x11)};
  const int signatureAt = kManifestAt + ManifestBytes(3, false);
  const int flips[] = {signatureAt, signatureAt + 63, EntryAt(1) + 20, kManifestAt + 8};
  for (int at : flips) {
    std::string p = BuildPackage(kRecords, options);
    ASSERT_EQ(Check(p, keys).rc, 1);
    Flip(p, at);
    const Outcome o = Check(p, keys);
    EXPECT_EQ(o.rc, kErrPackageDamaged) << at;
  }
}

TEST(Manifest, UnsignedManifestIsRefusedWhenKeysAreHeld) {
  const Outcome o = Check(BuildPackage(kRecords), {TestPublicKey(0x11), TestPublicKey(0x22)});
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_TRUE(o.check.foreign);
  EXPECT_NE(
      std::string(o.check.message).find("not signed; packages must be signed by one of 2 keys ("),
      std::string::npos)
      << o.check.message;
}

// What a key is called: 16 hex digits, never the key itself.
TEST(Manifest, FingerprintIsShortAndStable) {
  const PublicKey a = TestPublicKey(0x11);
  char first[17], again[17], other[17];
  KeyFingerprint(a, first);
  KeyFingerprint(a, again);
  KeyFingerprint(TestPublicKey(0x22), other);
  EXPECT_EQ(std::strlen(first), 16u);
  EXPECT_STREQ(first, again);
  EXPECT_STRNE(first, other);
}

}  // namespace
