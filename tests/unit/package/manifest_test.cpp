/*
 * Builds packages in memory, passes them to CheckPackageManifest through Check(), and compares the
 * return code, the flags and the message with what is expected. Tests that edit a finished package
 * first require it to pass as built, then change bytes at an offset computed from the layout
 * constants, so that a refusal can be put down to that change. Three sets of records serve plain,
 * block-table and compressed packages, each with its own offsets. The tests share no changeable
 * state: each builds its own strings and opens its own stream.
 */
#include "package/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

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

// What one run of the check gave. rc is 1 for a manifest that holds, 0 for a package without one
// when no keys are held, and kErrPackageDamaged for a refusal. check is filled in by the same
// call, and its message is read after a pass as well as after a refusal.
struct Outcome {
  int rc;
  ManifestCheck check;
};

// Works on a private copy, so a test can check the same package several times. The KeySet points
// into keys, which as a by-value parameter lives until the call has returned. Without keys the set
// has a count of 0, and a signature is then not looked at.
Outcome Check(const std::string &bytes, std::vector<PublicKey> keys = {}) {
  Outcome o;
  std::string copy = bytes;
  FILE *f = fmemopen(copy.empty() ? nullptr : &copy[0], copy.size(), "rb");
  // An empty package is read from an empty temporary file, since there is no buffer to open.
  if (copy.empty()) f = tmpfile();
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  o.rc = CheckPackageManifest(f, set, &o.check);
  fclose(f);
  return o;
}

// Offsets in the unsigned package of kRecords.
constexpr int kManifestAt = 40;
// Entries count from 0 here and from 1 in the messages, so EntryAt(1) is the one reported as entry
// 2. With a head of 16 bytes and entries of 48 it lies at 40 + 16 + 48 = 104.
int EntryAt(int i) { return kManifestAt + kManifestHeadBytes + kManifestEntryBytes * i; }
// The inner call is the builder's overload with three arguments, not a recursion. The manifest
// length it gets is that of three entries without signature or tables, so the result holds just
// for kRecords built with default options.
int64_t RecordAt(int i) { return RecordAt(kRecords, i, ManifestBytes(3, false)); }
// Toggling one bit gives a different byte whatever was there before, which writing a fixed value
// would not.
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
  // foreign stays false because no keys are held and the package is merely damaged. It is set in
  // the tests further down where keys are held and none of them vouches for the package.
  EXPECT_FALSE(o.check.foreign);
  EXPECT_NE(std::string(o.check.message).find(GetParam().reason), std::string::npos)
      << o.check.message;
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestDamage, testing::ValuesIn(ManifestDamageCases()),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                           // The case's name becomes part of the test's name, so it must be unique
                           // in its list and made of letters and digits.
                           return std::string(info.param.name);
                         });

// The last of the 100 padding bytes is the one set, so a scan that stopped early would miss it.
// The message counts from the start of the file: 40 bytes of header, 160 of manifest and 99 of
// padding give byte 299.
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
  // An entry's offset is that of the payload, not of the record: tag, version and size take 4
  // bytes each and lie before it.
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
  // The strings fail for different reasons: no bytes, a header one byte short of 40, a package
  // built without a manifest, an extra length of 7 that cannot hold the 8-byte magic, a magic that
  // differs in its last character, and a negative length before a correct magic.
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
    // The package that gave 0 above is refused here: once a key is held, a missing manifest is no
    // longer acceptable.
    EXPECT_EQ(k.rc, kErrPackageDamaged);
    EXPECT_TRUE(k.check.foreign);
  }
}

TEST(Manifest, SignatureByAKeyOfTheSet) {
  const TestPackageOptions options = KeyedOptions(0x22);
  const std::string p = BuildPackage(kRecords, options);
  const PublicKey a = TestPublicKey(0x11), b = TestPublicKey(0x22);

  Outcome o = Check(p, {a, b});
  EXPECT_EQ(o.rc, 1);
  // signedBy is an index into the set and counts from 0. The signer b is the second key, hence 1.
  EXPECT_EQ(o.check.signedBy, 1);
  // Room for 16 hex digits and the terminating NUL.
  char fingerprint[17];
  KeyFingerprint(b, fingerprint);
  EXPECT_EQ(std::string(o.check.message),
            "3 records, digests match, signed by key " + std::string(fingerprint));

  // The signer is no longer in the set. The message gives the fingerprint of the key that is held,
  // not of the one that signed.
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
  const TestPackageOptions options = KeyedOptions();
  const std::vector<PublicKey> keys = {TestPublicKey(0x11)};
  // The signature closes the manifest, so its place is counted back from the manifest's end and
  // stays right whatever tables come before it.
  const int signatureAt = kManifestAt + ManifestBytes(kRecords, options) - kSignatureBytes;
  const int blockTableAt = kManifestAt + ManifestBytes(3, false);
  // The signature's first and last byte, byte 4 of the second entry's digest (which starts at 16),
  // the header byte right behind the 8-byte magic, and the first byte of the first and the last
  // byte of the third block digest.
  const int flips[] = {signatureAt,     signatureAt + 63, EntryAt(1) + 20,
                       kManifestAt + 8, blockTableAt + 8, blockTableAt + 8 + 32 * 3 - 1};
  // Different checks may be the first to meet these changes, so just the return code is compared,
  // and the offset is printed to tell the rounds apart.
  for (int at : flips) {
    std::string p = BuildPackage(kRecords, options);
    ASSERT_EQ(Check(p, keys).rc, 1);
    Flip(p, at);
    const Outcome o = Check(p, keys);
    EXPECT_EQ(o.rc, kErrPackageDamaged) << at;
  }
}

// The same package passes when no keys are held. With two keys the missing signature alone is
// enough for a refusal, and the message gives the size of the set.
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
  // Length of the signed manifest region, which starts at offset 40. Inside it either string may
  // be served; outside it the bytes come from forged at all times.
  size_t manifestBytes;
  // Set by the read that takes in the region's last byte and not cleared again, so seeking back
  // does not bring the forged manifest back.
  bool readWhole = false;
  // The stream position, which both callbacks move.
  off64_t at = 0;
};

// Copies at most what is left of forged and returns 0 at or past its end, which stdio takes as end
// of file. readWhole is looked at while copying and set afterwards, so the read that reaches the
// last manifest byte still returns forged bytes throughout, and the next one gets the genuine
// ones.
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
  // Holds when the range just copied, from up to but not including from + n, contains last. An
  // empty read cannot set the flag, because from cannot be both at most last and greater than it.
  if (from <= last && from + n > last) c->readWhole = true;
  c->at += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

// Follows the contract of fopencookie: offset comes in relative to whence and must go out as the
// new absolute position, and 0 reports success. A position past the end is accepted, and a read
// there returns 0.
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
  // A check that decoded the entries from one read and verified the signature over a second would
  // meet forged entries first and genuine bytes afterwards, and both steps would succeed.
  // Verifying the bytes already decoded makes the genuine signature fail.
  TestPackageOptions options;
  options.manifest = ManifestKind::kSigned;
  std::vector<TestRecord> forgedRecords = kRecords;
  for (TestRecord &r : forgedRecords) {
    // Inverting the bytes changes the payloads and their digests but not their lengths, so both
    // packages have the same layout and one offset fits both.
    for (char &b : r.payload) b = static_cast<char>(~b);
  }
  TwoFacedCard card;
  card.genuine = BuildPackage(kRecords, options);
  card.forged = BuildPackage(forgedRecords, options);
  card.manifestBytes = static_cast<size_t>(ManifestBytes(3, true));
  const size_t signatureAt = kManifestAt + static_cast<size_t>(ManifestBytes(3, false));
  // Puts the genuine signature behind the forged entries. The assertion after it makes sure that
  // the signed parts do differ; were they equal, the test would prove nothing.
  card.forged.replace(signatureAt, kSignatureBytes, card.genuine, signatureAt, kSignatureBytes);
  ASSERT_NE(card.forged.substr(0, signatureAt), card.genuine.substr(0, signatureAt));

  cookie_io_functions_t io = {TwoFacedRead, nullptr, TwoFacedSeek, nullptr};
  FILE *f = fopencookie(&card, "r", io);
  ASSERT_NE(f, nullptr);
  // With a buffer, stdio could answer a second read of the manifest from memory, and the change of
  // content would go unnoticed. It must be set before the first read.
  setvbuf(f, nullptr, _IONBF, 0);  // each read reaches the card
  const PublicKey key = TestPublicKey(options.seed);
  const KeySet set = {&key, 1};
  ManifestCheck check;
  EXPECT_EQ(CheckPackageManifest(f, set, &check), kErrPackageDamaged) << check.message;
  EXPECT_TRUE(check.foreign);
  // This manifest has no block table, which a keyed check refuses as well, so the message has to
  // show that it was the signature that failed.
  EXPECT_NE(std::string(check.message).find("the signature matches none of the keys"),
            std::string::npos)
      << check.message;
  fclose(f);
}

// Payloads of several blocks, a short last one and an empty one: the table
// holds ceil(size / 1 MiB) digests per payload, and a byte of any block
// that differs names that block.
const std::vector<TestRecord> kBlockRecords = {
    {"boot", 1, std::string(1000, 'b')},
    {"logo", 2, ""},
    {"fs", 3, std::string(2 * kBlockDigestBlockBytes + 5, 'f')},
};

// Adds both optional tables. The card files are listed in the order given, so wfconf.ini is file 1
// and a.wbf is file 2, which the damage cases rely on.
TestPackageOptions WithTables() {
  TestPackageOptions options;
  options.blockDigests = true;
  options.cardFiles = {{"wfconf.ini", "wf_wbf=a.wbf\n"}, {"a.wbf", "WAVEFORM"}};
  return options;
}

// Where the tables of WithTables() lie in the package of kBlockRecords.
constexpr int kBlockTableAt = kManifestAt + kManifestHeadBytes + kManifestEntryBytes * 3;
// The entries end at 40 + 16 + 3 * 48 = 200 and the table's head takes 8 bytes, so the digests
// start at 208. Four of 32 bytes each then put the card-file table at 336.
constexpr int kBlockDigestsAt = kBlockTableAt + kBlockTableHeadBytes;
constexpr int kCardTableAt = kBlockDigestsAt + kDigestBytes * 4;  // 1 + 0 + 3 blocks
constexpr int kCardFileAt = kCardTableAt + kCardFileTableHeadBytes;

TEST(Manifest, BlockAndCardFileTablesAreRead) {
  const Outcome o = Check(BuildPackage(kBlockRecords, WithTables()));
  ASSERT_EQ(o.rc, 1) << o.check.message;
  const Manifest &m = o.check.manifest;
  EXPECT_EQ(m.blockCount, 4);
  EXPECT_EQ(m.BlocksOf(1), m.BlocksOf(2)) << "an empty payload has no block";
  unsigned char last[kDigestBytes];
  crypto_hash_sha256(last, reinterpret_cast<const unsigned char *>("fffff"), 5);
  // BlocksOf points at an entry's first digest. The third digest of entry 2 covers just the 5
  // bytes left after two whole blocks, without padding up to 1 MiB.
  EXPECT_EQ(std::memcmp(m.BlocksOf(2) + 2 * kDigestBytes, last, kDigestBytes), 0);
  ASSERT_EQ(m.cardFileCount, 2);
  ASSERT_NE(m.CardFile("a.wbf"), nullptr);
  // A name has to match whole; the beginning of wfconf.ini does not find it.
  EXPECT_EQ(m.CardFile("wfconf"), nullptr);
  EXPECT_EQ(m.EncodedBytes(), ManifestBytes(kBlockRecords, WithTables()));
}

// One change to the package of kBlockRecords built with WithTables(). reason is searched for in
// the message rather than compared with it, so a case may give just the part that matters.
struct TableCase {
  const char *name;
  std::function<void(std::string &)> damage;
  const char *reason;
};

// GoogleTest prints a parameter through PrintTo when there is one; otherwise the struct would be
// shown as raw bytes.
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

// Overwrites in place and keeps the length, so offsets behind the change stay valid. The bytes
// must fit inside the package, or replace() would lengthen it.
void Put(std::string &p, int64_t at, const std::string &bytes) {
  p.replace(static_cast<size_t>(at), bytes.size(), bytes);
}
// Fills the name up to the field's 64 bytes with NULs. A NUL inside name is kept, which lets a
// case place a byte behind the terminator.
std::string Name64(const std::string &name) {
  std::string field = name;
  field.resize(kCardFileNameBytes, '\0');
  return field;
}

// Digest 0 of the table is boot's and logo has none, so digest 2 in MiddleBlockDigest is the
// second block of fs. ShortLastBlock changes the payload instead: 2 bytes before the end of the
// file lies in the 5-byte block. The second card file starts 96 bytes after the first, 64 for the
// name and 32 for the digest. In CardNameBytesAfterItsNul the NUL is at index 5 and the x at 6.
const TableCase kTableCases[] = {
    {"BlockSizeOther", [](std::string &p) { Put(p, kBlockTableAt, TestLe32(65536)); },
     "the block table's block size is 65536 bytes, not 1048576"},
    {"BlockCountLow", [](std::string &p) { Put(p, kBlockTableAt + 4, TestLe32(3)); },
     "the block table lists 3 digests, the entries' payloads have 4 blocks"},
    {"BlockCountHigh", [](std::string &p) { Put(p, kBlockTableAt + 4, TestLe32(5)); },
     "the block table lists 5 digests, the entries' payloads have 4 blocks"},
    {"BlockCountHuge", [](std::string &p) { Put(p, kBlockTableAt + 4, TestLe32(-1)); },
     "the block table lists 4294967295 digests"},
    {"FirstBlockDigest", [](std::string &p) { Flip(p, kBlockDigestsAt); },
     "entry 1 (boot): block 1 SHA-256"},
    {"MiddleBlockDigest", [](std::string &p) { Flip(p, kBlockDigestsAt + 2 * kDigestBytes + 7); },
     "entry 3 (fs): block 2 SHA-256"},
    {"ShortLastBlock", [](std::string &p) { Flip(p, static_cast<int64_t>(p.size()) - 2); },
     "entry 3 (fs): block 3 SHA-256"},
    // With the table an entry vouches for its block digests: each block
    // holds, the entry's digest is not theirs.
    {"EntryDigestNotOfItsBlocks", [](std::string &p) { Flip(p, EntryAt(2) + 16 + 9); },
     "entry 3 (fs): SHA-256 of its block digests"},
    {"EmptyPayloadEntryDigest", [](std::string &p) { Flip(p, EntryAt(1) + 16); },
     "entry 2 (logo): SHA-256 of its block digests"},
    {"EntryDigestOfThePayload",
     [](std::string &p) {
       // The hash is the right one for the whole payload and is still refused: beside a block
       // table an entry must carry the hash of its block digests.
       unsigned char whole[kDigestBytes];
       const std::string &fs = kBlockRecords[2].payload;
       crypto_hash_sha256(whole, reinterpret_cast<const unsigned char *>(fs.data()), fs.size());
       Put(p, EntryAt(2) + 16, std::string(reinterpret_cast<const char *>(whole), kDigestBytes));
     },
     "entry 3 (fs): SHA-256 of its block digests"},
    {"BlockTableCutByTheExtraBytes",
     [](std::string &p) {
       // The block table's flag on a manifest of entries alone.
       TestPackageOptions none = WithTables();
       // Entries alone take 16 + 3 * 48 = 160 bytes. The flag asks for the table's 8-byte head as
       // well, 168 in all, while the header's extra length still says 160.
       none.blockDigests = false;
       none.cardFiles.clear();
       p = BuildPackage(kBlockRecords, none);
       Put(p, kManifestAt + 12, TestLe32(2));
     },
     "the manifest of 3 entries needs 168 bytes, the extra header bytes are 160"},
    {"BlockTableCutByTheFile", [](std::string &p) { p.resize(kBlockDigestsAt + 40); },
     "the file ends inside the manifest"},
    {"CardCountZero", [](std::string &p) { Put(p, kCardTableAt, TestLe32(0)); },
     "the card-file table claims 0 files (1 to 16 can be)"},
    {"CardCount17", [](std::string &p) { Put(p, kCardTableAt, TestLe32(17)); },
     "the card-file table claims 17 files"},
    {"CardCountBeyondExtraLength", [](std::string &p) { Put(p, kCardTableAt, TestLe32(3)); },
     "needs"},
    {"CardNameWithASlash", [](std::string &p) { Put(p, kCardFileAt, Name64("wf/conf.ini")); },
     "card file 1: 'wf/conf.ini' is not a plain file name in the card's root"},
    {"CardNameDotDot", [](std::string &p) { Put(p, kCardFileAt + 96, Name64("..")); },
     "card file 2: '..' is not a plain file name"},
    {"CardNameDot", [](std::string &p) { Put(p, kCardFileAt, Name64(".")); },
     "card file 1: '.' is not a plain file name"},
    {"CardNameEmpty", [](std::string &p) { Put(p, kCardFileAt, Name64("")); },
     "card file 1: '' is not a plain file name"},
    {"CardNameUnterminated",
     [](std::string &p) { Put(p, kCardFileAt, std::string(kCardFileNameBytes, 'n')); },
     "card file 1: its name has no NUL within 64 bytes"},
    {"CardNameBytesAfterItsNul",
     [](std::string &p) { Put(p, kCardFileAt, Name64(std::string("a.wbf\0x", 7))); },
     "card file 1: byte 6 after its name's NUL is not zero"},
    {"CardNameTwice", [](std::string &p) { Put(p, kCardFileAt, Name64("a.wbf")); },
     "card file 2: 'a.wbf' is listed twice"},
    {"CardTableCutByTheFile", [](std::string &p) { p.resize(kCardFileAt + 100); },
     "the file ends inside the manifest"},
};

class ManifestTableDamage : public testing::TestWithParam<TableCase> {};

TEST_P(ManifestTableDamage, IsRefusedWithItsReason) {
  std::string p = BuildPackage(kBlockRecords, WithTables());
  ASSERT_EQ(Check(p).rc, 1);
  GetParam().damage(p);
  const Outcome o = Check(p);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  // The magic was found, and that is enough to report a damaged manifest instead of a missing one,
  // even where the tables cannot be read.
  EXPECT_TRUE(o.check.hasManifest);
  EXPECT_NE(std::string(o.check.message).find(GetParam().reason), std::string::npos)
      << o.check.message;
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestTableDamage, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<TableCase> &info) {
                           return std::string(info.param.name);
                         });

// The tables are signed with the rest: a keyed check refuses a manifest
// without a block table even when its signature holds, and a signed table
// changed afterwards fails the signature.
TEST(Manifest, KeysNeedTheBlockTableAndSignIt) {
  const std::vector<PublicKey> keys = {TestPublicKey(0x11)};
  TestPackageOptions options = WithTables();
  // Signs with the default seed, whose public key is TestPublicKey(0x11).
  options.manifest = ManifestKind::kSigned;
  std::string p = BuildPackage(kBlockRecords, options);
  ASSERT_EQ(Check(p, keys).rc, 1) << Check(p, keys).check.message;
  Flip(p, kCardFileAt + kCardFileNameBytes + 3);  // a card file's digest
  Outcome o = Check(p, keys);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_TRUE(o.check.foreign);

  // The package is built and signed anew, so its signature holds this time and the missing block
  // table is the sole ground for the refusal.
  options.blockDigests = false;
  o = Check(BuildPackage(kBlockRecords, options), keys);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_TRUE(o.check.foreign);
  EXPECT_NE(std::string(o.check.message).find("the manifest has no block digests"),
            std::string::npos)
      << o.check.message;
  // Without keys the same manifest is taken, as today's are.
  EXPECT_EQ(Check(BuildPackage(kBlockRecords, options)).rc, 1);
}

// ctest runs each case in a process of its own: the check is the first to
// use the library here, and must have initialised it (sodium_init returns 1
// when it was already).
TEST(Manifest, TheCheckInitialisesTheCryptoLibrary) {
  // Even the path that finds no manifest and returns 0 must leave the library initialised.
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  EXPECT_EQ(Check(BuildPackage(kRecords, none)).rc, 0);
  EXPECT_EQ(sodium_init(), 1);
}

}  // namespace

// ---- compressed records ------------------------------------------------------

namespace {

// Three records, the second of three blocks (the last one short).
std::string Text(size_t n, char seed) {
  std::string s(n, '\0');
  // 7 and 13 share no factor, so any 13 bytes in a row run through the whole literal and the
  // pattern then repeats, which compresses well. A block of 1048576 bytes leaves a remainder of 9
  // when divided by 13, so the first two blocks of fs start at different points and differ.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("fskn oem boot"[(i * 7 + seed) % 13]);
  return s;
}
const std::vector<TestRecord> kCompressedRecords = {
    {"oem", 2, Text(68, 1)},
    {"fs", 3, Text(2 * kBlockDigestBlockBytes + 5000, 2)},
    {"kn", 4, Text(70000, 3)},
};
// oem and kn fit into one block each; the 2 MiB and 5000 bytes of fs take three.
constexpr int kBlocks = 1 + 3 + 1;
// Reads the little-endian length in the last 4 bytes of the 40-byte header. Going through unsigned
// char keeps a byte above 0x7F from spreading its sign over the others.
int64_t ExtraLength(const std::string &p) {
  return static_cast<int32_t>(
      static_cast<unsigned char>(p[36]) | static_cast<unsigned char>(p[37]) << 8 |
      static_cast<unsigned char>(p[38]) << 16 | static_cast<unsigned char>(p[39]) << 24);
}
// Takes a number where the overload above takes bytes; the type of the third argument picks
// between them.
void Put(std::string &p, int64_t at, int32_t v) {
  const std::string b = TestLe32(v);
  p.replace(static_cast<size_t>(at), 4, b);
}
// The frame table's count, and the entry of block k.
constexpr int64_t kFrameTableAt = kManifestAt + kManifestHeadBytes + kManifestEntryBytes * 3 +
                                  kBlockTableHeadBytes + kDigestBytes * kBlocks;
// k runs over the blocks of the whole package: 0 is oem's, 1 to 3 are those of fs and 4 is kn's.
// The table starts at 40 + 16 + 144 + 8 + 160 = 368 with a 4-byte count, so entry 0 lies at 372.
int64_t FrameEntryAt(int k) { return kFrameTableAt + 4 + kFrameEntryBytes * k; }

// damage edits the finished package, while frame replaces a frame during building. The tables then
// agree with the altered frame, and the check gets as far as expanding it instead of stopping at a
// digest.
struct CompressedCase {
  const char *name;
  std::function<void(std::string &)> damage;
  const char *reason;
  FrameEdit frame = nullptr;  // made so when the package is built: block 1 of "fs"
};

class CompressedDamage : public testing::TestWithParam<CompressedCase> {};

}  // namespace

TEST(CompressedManifest, IsCheckedByItsFramesAndNamesThePlainSizes) {
  const std::string p = BuildCompressedPackage(kCompressedRecords);
  const Outcome o = Check(p);
  ASSERT_EQ(o.rc, 1) << o.check.message;
  EXPECT_STREQ(o.check.message, "3 compressed records, digests match, not signed");
  const Manifest &m = o.check.manifest;
  ASSERT_TRUE(m.IsCompressed());
  // The tag of a compressed record begins with a capital letter, Fs where the plain record has fs.
  EXPECT_EQ(std::string(m.entries[1].tag, 4), std::string("Fs\0\0", 4));
  // size remains that of the expanded payload; StoredBytes tells what its frames take up in the
  // file.
  EXPECT_EQ(m.entries[1].size, 2 * kBlockDigestBlockBytes + 5000);
  EXPECT_LT(m.StoredBytes(1), m.entries[1].size / 4);
  // The records end the extra bytes and the file.
  EXPECT_EQ(static_cast<int64_t>(p.size()), 40 + ExtraLength(p));
  EXPECT_EQ(m.entries[2].offset + m.StoredBytes(2), static_cast<int64_t>(p.size()));
  // Signed, a keyed check takes it.
  const std::string s = BuildCompressedPackage(kCompressedRecords, KeyedOptions());
  EXPECT_EQ(Check(s, {TestPublicKey(0x11)}).rc, 1);
}

// What the manifest's frames and table are checked for before any write.
TEST_P(CompressedDamage, IsRefusedWithItsReason) {
  const CompressedCase &c = GetParam();
  std::string p = BuildCompressedPackage(kCompressedRecords, TestPackageOptions(), 1, 1, c.frame);
  // A package built with an edited frame is bad from the start, so there is no good state to
  // confirm first.
  if (c.frame == nullptr) {
    ASSERT_EQ(Check(p).rc, 1);
  }
  // Cases that edit a frame pass nullptr here, and calling an empty std::function would throw.
  if (c.damage) c.damage(p);
  const Outcome o = Check(p);
  EXPECT_EQ(o.rc, kErrPackageDamaged);
  EXPECT_NE(std::string(o.check.message).find(c.reason), std::string::npos) << o.check.message;
}

INSTANTIATE_TEST_SUITE_P(
    Compressed, CompressedDamage,
    testing::Values(
        CompressedCase{"Cut", [](std::string &p) { p.pop_back(); },
                       "entry 3 (Kn): the file ends inside the frame of block 1"},
        CompressedCase{"BytesAfterTheRecords", [](std::string &p) { p += '\0'; },
                       "1 bytes after the last entry's payload"},
        CompressedCase{"FlippedFrameByte",
                       [](std::string &p) { Flip(p, static_cast<int64_t>(p.size()) - 5); },
                       "entry 3 (Kn): block 1 frame SHA-256"},
        // Two blocks' table entries change places, the frames do not.
        CompressedCase{"SwappedBlocks",
                       [](std::string &p) {
                         // Both entries are genuine and belong to fs; just their order is wrong. A
                         // check that looked for a digest anywhere in the table would not notice.
                         const std::string a = p.substr(FrameEntryAt(1), kFrameEntryBytes);
                         const std::string b = p.substr(FrameEntryAt(2), kFrameEntryBytes);
                         p.replace(FrameEntryAt(1), kFrameEntryBytes, b);
                         p.replace(FrameEntryAt(2), kFrameEntryBytes, a);
                       },
                       "entry 2 (Fs): block 1 frame SHA-256"},
        CompressedCase{"FrameOfNoBytes", [](std::string &p) { Put(p, FrameEntryAt(3), 0); },
                       "entry 2 (Fs): block 3 has a frame of 0 bytes"},
        CompressedCase{"FrameBeyondItsBound",
                       [](std::string &p) { Put(p, FrameEntryAt(3), kMaxFrameBytes + 1); },
                       "has a frame of 1052673 bytes"},
        CompressedCase{"FrameCountOfAnotherTable",
                       [](std::string &p) { Put(p, kFrameTableAt, kBlocks + 1); },
                       "the frame table claims 6 frames, the block table has 5 blocks"},
        CompressedCase{"WithoutABlockTable",
                       [](std::string &p) { Put(p, kManifestAt + 12, kManifestCompressed); },
                       "compressed but it has no block table"},
        CompressedCase{"PlainTag", [](std::string &p) { p[static_cast<size_t>(EntryAt(1))] = 'f'; },
                       "entry 2: tag 'fs' names no compressed module"},
        CompressedCase{"ExpandsBeyondItsBlock", nullptr,
                       "entry 2 (Fs): block 2: a frame of another length than its block",
                       [](const std::string &, const std::string &plain) {
                         // Compresses the block with one more byte, which gives a well-formed
                         // frame that expands to 1 byte too many. ZSTD_compressBound gives room
                         // for the worst case, and the string is then cut to the length really
                         // written.
                         std::string more(ZSTD_compressBound(plain.size() + 1), '\0');
                         const std::string bigger = plain + "x";
                         more.resize(
                             ZSTD_compress(&more[0], more.size(), bigger.data(), bigger.size(), 1));
                         return more;
                       }},
        CompressedCase{
            "TwoFramesForOne", nullptr, "entry 2 (Fs): block 2: not one whole frame",
            [](const std::string &frame, const std::string &) { return frame + frame; }}),
    [](const testing::TestParamInfo<CompressedCase> &info) {
      return std::string(info.param.name);
    });
