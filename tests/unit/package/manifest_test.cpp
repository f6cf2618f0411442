#include "package/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/common/manifest_damage.h"
#include "tests/unit/common/package_builder.h"

namespace {

const std::vector<TestRecord> &kRecords = DamageRecords();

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
constexpr int kManifestAt = 40;
int EntryAt(int i) { return kManifestAt + kManifestHeadBytes + kManifestEntryBytes * i; }
int64_t RecordAt(int i) { return RecordAt(kRecords, i, ManifestBytes(3, false)); }
void Flip(std::string &p, int64_t at) { p[static_cast<size_t>(at)] ^= 0x01; }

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

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestDamage, testing::ValuesIn(ManifestDamageCases()),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                           return std::string(info.param.name);
                         });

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

// A card whose manifest reads as a forged one until its last byte has been
// read, and as the genuine signed one afterwards. The forged manifest lists the
// forged payloads (which the file holds) with the genuine signature.
struct TwoFacedCard {
  std::string forged;   // the file: forged manifest and payloads
  std::string genuine;  // the signed manifest region served once forged was read
  size_t manifestBytes;
  bool readWhole = false;
  off64_t at = 0;
};

ssize_t TwoFacedRead(void *cookie, char *buf, size_t size) {
  TwoFacedCard *c = static_cast<TwoFacedCard *>(cookie);
  const size_t from = static_cast<size_t>(c->at);
  const size_t n = from >= c->forged.size() ? 0 : std::min(size, c->forged.size() - from);
  for (size_t i = 0; i < n; ++i) {
    const size_t p = from + i;
    const bool inManifest = p >= kManifestAt && p < kManifestAt + c->manifestBytes;
    buf[i] = c->readWhole && inManifest ? c->genuine[p] : c->forged[p];
  }
  const size_t last = kManifestAt + c->manifestBytes - 1;
  if (from <= last && from + n > last) c->readWhole = true;
  c->at += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

int TwoFacedSeek(void *cookie, off64_t *offset, int whence) {
  TwoFacedCard *c = static_cast<TwoFacedCard *>(cookie);
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? c->at
                                            : static_cast<off64_t>(c->forged.size());
  c->at = base + *offset;
  *offset = c->at;
  return 0;
}

// The signature is verified over the bytes the entries were decoded from,
// not over another read of the card.
TEST(Manifest, TheSignatureCoversTheBytesTheEntriesCameFrom) {
  TestPackageOptions options;
  options.manifest = ManifestKind::kSigned;
  std::vector<TestRecord> forgedRecords = kRecords;
  for (TestRecord &r : forgedRecords) {
    for (char &b : r.payload) b = static_cast<char>(~b);
  }
  TwoFacedCard card;
  card.genuine = BuildPackage(kRecords, options);
  card.forged = BuildPackage(forgedRecords, options);
  card.manifestBytes = static_cast<size_t>(ManifestBytes(3, true));
  const size_t signatureAt = kManifestAt + static_cast<size_t>(ManifestBytes(3, false));
  card.forged.replace(signatureAt, kSignatureBytes, card.genuine, signatureAt, kSignatureBytes);
  ASSERT_NE(card.forged.substr(0, signatureAt), card.genuine.substr(0, signatureAt));

  cookie_io_functions_t io = {TwoFacedRead, nullptr, TwoFacedSeek, nullptr};
  FILE *f = fopencookie(&card, "r", io);
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);  // each read reaches the card
  const PublicKey key = TestPublicKey(options.seed);
  const KeySet set = {&key, 1};
  ManifestCheck check;
  EXPECT_EQ(CheckPackageManifest(f, set, &check), kErrPackageDamaged) << check.message;
  EXPECT_TRUE(check.foreign);
  EXPECT_NE(std::string(check.message).find("the signature matches none of the keys"),
            std::string::npos)
      << check.message;
  fclose(f);
}

// ctest runs each case in a process of its own: the check is the first to
// use the library here, and must have initialised it (sodium_init returns 1
// when it was already).
TEST(Manifest, TheCheckInitialisesTheCryptoLibrary) {
  EXPECT_EQ(Check(BuildPackage(kRecords, {ManifestKind::kNone})).rc, 0);
  EXPECT_EQ(sodium_init(), 1);
}

}  // namespace
