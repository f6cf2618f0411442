// updpkg's manifest, signature and key commands run as a program; what it
// writes is checked with the updater's own check.
#include "tools/updpkg_manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "package/manifest.h"
#include "tests/unit/tools/updpkg_fixture.h"

namespace {

using Result = UpdpkgResult;

// Each test runs the updpkg program as a child process in a fresh directory, then judges the files
// it left by their bytes, by updpkg's own commands and by CheckPackageManifest, which is called in
// this process. The last check is independent of the program, so a mistake shared by updpkg's
// writer and reader can still show.
class UpdpkgManifest : public UpdpkgFixture {
 protected:
  UpdpkgManifest() : UpdpkgFixture(UPDPKG_PATH, "updpkg_m") {}

  void SetUp() override {
    UpdpkgFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone. Without this test
    // the writes below would go on with an empty dir_, and Path would give "/boot.bin".
    if (HasFatalFailure()) return;
    // The two payloads differ in length and in fill byte, so mixed-up records show in sizes as
    // well as in contents. Both are far below one digest block, so each has a single block digest.
    Write("boot.bin", std::string(1000, 'b'));
    Write("kn.bin", std::string(3000, 'k'));
  }

  // The updater's check of a package file, with no keys.
  int UpdaterCheck(const std::string &name) const {
    FILE *f = fopen(Path(name).c_str(), "rb");
    ManifestCheck check;
    // The tests expect 1 for a package whose manifest holds and 0 for one made with --no-manifest.
    // With an empty key list a signed package can be passed too.
    const int rc = CheckPackageManifest(f, {nullptr, 0}, &check);
    fclose(f);
    return rc;
  }
};

// The leading space lets the string follow a package name directly. Each file is called after its
// tag plus ".bin", which the extract loop in the sign test relies on.
const char kModules[] = " boot=boot.bin:1 kn=kn.bin:2";

TEST_F(UpdpkgManifest, KeygenMakesAPairAndNeverOverwrites) {
  const Result made = Run("keygen a.sec a.pub");
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st;
  ASSERT_EQ(stat(Path("a.sec").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must give the owner alone read
  // and write access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = Read("a.sec"), pub = Read("a.pub");
  EXPECT_NE(secret.find("updpkg-secret-key ed25519 "), std::string::npos);
  EXPECT_NE(pub.find("updpkg-public-key ed25519 "), std::string::npos);
  // Only the fingerprint is shown, never a key.
  const std::string hex = pub.substr(pub.find("ed25519 ") + 8, 64);
  // The 8 skips "ed25519 " itself; the next 64 characters are the 32 bytes of the public key in
  // hex.
  EXPECT_EQ(made.out.find(hex), std::string::npos);
  EXPECT_EQ(made.out.find(secret.substr(secret.find("ed25519 ") + 8, 64)), std::string::npos);
  // Later tests cut the fingerprint out of this line with substr(4, 16), so the four characters
  // before it have to stay as they are.
  EXPECT_EQ(made.out.substr(0, 4), "key ");

  // Each call names one file that exists and one that does not, so either half of a pair must be
  // enough to stop keygen.
  for (const char *again : {"keygen a.sec b.pub", "keygen b.sec a.pub"}) {
    const Result r = Run(again);
    EXPECT_EQ(r.status, 1) << again;
    EXPECT_NE(r.err.find("never overwrites"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Read("a.sec"), secret);
  EXPECT_EQ(Read("a.pub"), pub);
  // In the second call b.sec was free and just a.pub was taken, so a secret key written before the
  // public name was tested would be found here.
  EXPECT_EQ(stat(Path("b.sec").c_str(), &st), -1) << "nothing made when one file exists";
}

// create writes a manifest unless told not to; the updater's check accepts
// it; --extra adds room beyond it.
TEST_F(UpdpkgManifest, CreateWritesAManifestByDefault) {
  ASSERT_EQ(Run(std::string("create p.pkg") + kModules).status, 0);
  EXPECT_EQ(UpdaterCheck("p.pkg"), 1);
  const std::string p = Read("p.pkg");
  // Head, two entries, the block table's head and a block digest each.
  EXPECT_EQ(p.size(), 40u + 16 + 2 * 48 + 8 + 2 * 32 + 12 + 1000 + 12 + 3000);
  // The manifest starts right after the 40-byte header, as the first of the extra header bytes.
  EXPECT_EQ(p.substr(40, 8), "UPKGMAN1");
  // The flags stand 12 bytes into the manifest's 16-byte head, lowest byte first. The explicit
  // length 4 is needed because the literal contains zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(p.substr(52, 4), std::string("\x02\0\0\0", 4)) << "flags: the block table";

  ASSERT_EQ(Run(std::string("create --no-block-digests b.pkg") + kModules).status, 0);
  EXPECT_EQ(UpdaterCheck("b.pkg"), 1);
  // The block table is gone as a whole: its 8-byte head and two 32-byte digests make the file 72
  // bytes shorter, 4176 instead of 4248.
  EXPECT_EQ(Read("b.pkg").size(), 40u + 16 + 2 * 48 + 12 + 1000 + 12 + 3000);

  ASSERT_EQ(Run(std::string("create --extra 500 x.pkg") + kModules).status, 0);
  EXPECT_EQ(UpdaterCheck("x.pkg"), 1);
  const std::string x = Read("x.pkg");
  EXPECT_EQ(x.size(), 40u + 184 + 500 + 12 + 1000 + 12 + 3000);
  // The field counts the manifest and the added room together: 184 + 500 = 684, which is 0x2ac,
  // stored lowest byte first.
  EXPECT_EQ(x.substr(36, 4), std::string("\xac\x02\0\0", 4));  // extraLength 684
  // The added room follows the manifest and is filled with zeros.
  EXPECT_EQ(x.substr(40 + 184, 500), std::string(500, '\0'));
  ASSERT_EQ(Run(std::string("create --extra 0 y.pkg") + kModules).status, 0);
  // Equal to the first package byte for byte, so --extra 0 is the same as leaving it out, and
  // nothing in the output may vary from run to run, such as a time.
  EXPECT_EQ(Read("y.pkg"), p);

  ASSERT_EQ(Run(std::string("create --no-manifest n.pkg") + kModules).status, 0);
  EXPECT_EQ(UpdaterCheck("n.pkg"), 0);
  EXPECT_EQ(Read("n.pkg").size(), 40u + 12 + 1000 + 12 + 3000);
  // No a.sec exists in this test's directory. Status 2 therefore shows that the clash of the two
  // options is reported ahead of the absent key file, which would be a status 1 mistake.
  EXPECT_EQ(Run(std::string("create --no-manifest --sign a.sec z.pkg") + kModules).status, 2);
}

// The entry's digest: with the block table (the default) the SHA-256 of the
// payload's block digests as they stand in the table, without it the
// payload's own SHA-256.
TEST_F(UpdpkgManifest, CreateWritesTheEntryDigestForItsTable) {
  // Two full blocks and a rest of 77 bytes make three block digests, the last one over a short
  // block.
  std::string fs(2 * kBlockDigestBlockBytes + 77, '\0');
  // The pattern repeats every 1792 bytes, which does not divide the block size: block 1 starts
  // with byte 0 and block 2 with byte 182. Their digests differ, so blocks in the wrong order
  // would be noticed.
  for (size_t i = 0; i < fs.size(); ++i) fs[i] = static_cast<char>(i * 131 / 7);
  Write("fs.bin", fs);
  const std::string modules = std::string(kModules) + " fs=fs.bin:3";
  const std::string payloads[] = {std::string(1000, 'b'), std::string(3000, 'k'), fs};
  auto sha256 = [](const std::string &bytes) {
    std::string d(kDigestBytes, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(&d[0]),
                       reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return d;
  };
  // The index counts from 0, and the digest begins 16 bytes into its entry: at byte 72 of the
  // package for entry 0 and at byte 120 for entry 1.
  auto entryDigest = [](const std::string &p, int i) {
    return p.substr(static_cast<size_t>(40 + kManifestHeadBytes + kManifestEntryBytes * i + 16),
                    kDigestBytes);
  };

  ASSERT_EQ(Run("create t.pkg" + modules).status, 0);
  EXPECT_EQ(UpdaterCheck("t.pkg"), 1);
  const std::string t = Read("t.pkg");
  // The first block digest's place with three entries: 40 + 16 + 144 + 8 = 208. The loop then
  // moves on by 32 bytes a block, so the second payload's digest is expected at 240 and the
  // third's at 272.
  size_t table = 40 + kManifestHeadBytes + 3 * kManifestEntryBytes + kBlockTableHeadBytes;
  for (int i = 0; i < 3; ++i) {
    const std::string &payload = payloads[i];
    std::string blocks;
    for (size_t at = 0; at < payload.size(); at += kBlockDigestBlockBytes)
      blocks += sha256(payload.substr(at, kBlockDigestBlockBytes));
    EXPECT_EQ(t.substr(table, blocks.size()), blocks) << "entry " << i + 1;
    EXPECT_EQ(entryDigest(t, i), sha256(blocks)) << "entry " << i + 1;
    // This holds for the one-block payloads too: their entry digest is taken over the 32 bytes of
    // the block digest, not over the payload.
    EXPECT_NE(entryDigest(t, i), sha256(payload)) << "entry " << i + 1;
    table += blocks.size();
  }

  ASSERT_EQ(Run("create --no-block-digests w.pkg" + modules).status, 0);
  EXPECT_EQ(UpdaterCheck("w.pkg"), 1);
  const std::string w = Read("w.pkg");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entryDigest(w, i), sha256(payloads[i])) << i + 1;
}

// The round trip of a vendor: keygen, create --sign, check with the key.
TEST_F(UpdpkgManifest, CheckTellsWhatHolds) {
  const Result madeA = Run("keygen a.sec a.pub");
  ASSERT_EQ(madeA.status, 0);
  const std::string fingerprint = madeA.out.substr(4, 16);  // "key 0123456789abcdef: ..."
  ASSERT_EQ(Run("keygen b.sec b.pub").status, 0);
  ASSERT_EQ(Run(std::string("create --sign a.sec s.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create u.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --no-manifest n.pkg") + kModules).status, 0);
  std::string damaged = Read("s.pkg");
  // The last byte of the file belongs to kn's payload. The manifest and its signature stay as they
  // were, so d.pkg has a good signature over digests that no longer match.
  damaged[damaged.size() - 1] ^= 1;
  Write("d.pkg", damaged);

  // Status 0 needs every digest to match and the signature to agree with what was asked: a signed
  // package without a key fails, and so does an unsigned one with a key. Several keys may be given
  // and one match is enough, even if it is not the first. The text in out is just a part of the
  // output.
  const struct {
    const char *args;
    int status;
    const char *out;
  } cases[] = {
      {"check --key a.pub s.pkg", 0, "s.pkg: 2 records, digests match, signed by key "},
      {"check --key b.pub --key a.pub s.pkg", 0, "signed by key "},
      {"check --key b.pub s.pkg", 3, "s.pkg: fails: the signature matches none of the keys"},
      {"check s.pkg", 3, "s.pkg: 2 records, digests match, signature not checked (no keys)"},
      {"check u.pkg", 0, "u.pkg: 2 records, digests match, not signed"},
      {"check --key a.pub u.pkg", 3, "u.pkg: fails: the manifest is not signed"},
      {"check n.pkg", 3, "n.pkg: no manifest"},
      {"check --key a.pub d.pkg", 3, "d.pkg: fails: entry 2 (kn): block 1 SHA-256"},
      {"check - <s.pkg", 3, "-: 2 records"},
  };
  for (const auto &c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
  }
  // A key file that holds no key is a file's mistake, not the command line's.
  const Result bad = Run("check --key s.pkg s.pkg");
  // s.pkg exists and can be read but is no key file, hence status 1 and not the 2 of a wrong
  // command line.
  EXPECT_EQ(bad.status, 1) << bad.err;

  // The same, read back from --json.
  const struct {
    const char *args;
    // verified is compared just for signed packages. valid speaks of the digests and verified of
    // the signature, and the d.pkg row shows the two apart.
    bool manifest, valid, isSigned, verified;
    int status;
  } asJson[] = {
      {"check --json --key a.pub s.pkg", true, true, true, true, 0},
      {"check --json s.pkg", true, true, true, false, 3},
      // The signature holds; a payload does not.
      {"check --json --key a.pub d.pkg", true, false, true, true, 3},
      {"check --json n.pkg", false, false, false, false, 3},
  };
  for (const auto &c : asJson) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // The false turns exceptions off: output that is not JSON gives a discarded value, which the
    // next line reports together with the text.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.args << "\n" << r.out;
    const nlohmann::json &m = j["manifest"];
    EXPECT_EQ(j["schema"], 2) << c.args;
    EXPECT_EQ(m["present"], c.manifest) << c.args;
    EXPECT_EQ(m["valid"], c.valid) << c.args;
    EXPECT_EQ(m["signature"].is_object(), c.isSigned) << c.args;
    if (c.isSigned) {
      EXPECT_EQ(m["signature"]["verified"], c.verified) << c.args;
      // The key that verified it, by the fingerprint keygen told.
      EXPECT_EQ(m["signature"]["key"], c.verified ? nlohmann::json(fingerprint) : nlohmann::json())
          << c.args;
    }
    // The exit status is repeated in the JSON, so the two must agree.
    EXPECT_EQ(j["status"], c.status) << c.args;
    EXPECT_EQ(j["message"], m["message"]) << c.args;
  }
}

TEST_F(UpdpkgManifest, ListShowsTheManifestAndTheSignature) {
  ASSERT_EQ(Run("keygen a.sec a.pub").status, 0);
  ASSERT_EQ(Run(std::string("create --sign a.sec s.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --no-manifest n.pkg") + kModules).status, 0);

  Result r = Run("list s.pkg");
  // list succeeds although the signature was not checked; check gives 3 for the same package
  // without a key.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nmanifest: 2 records, digests match, signature not checked (no keys)\n"),
            std::string::npos)
      << r.out;
  r = Run("list --key a.pub s.pkg");
  EXPECT_NE(r.out.find("\nmanifest: 2 records, digests match, signed by key "), std::string::npos)
      << r.out;
  r = Run("list n.pkg");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nmanifest: none\n"), std::string::npos) << r.out;

  std::string damaged = Read("s.pkg");
  // Byte 76 is the fifth byte of the digest that starts at 40 + 16 + 16 = 72. The payload and its
  // block digest still agree, so the fault lies between the entry and the table, and the message
  // has to say so.
  damaged[40 + 16 + 20] ^= 1;  // the first entry's digest
  Write("d.pkg", damaged);
  r = Run("list d.pkg");
  // A manifest that fails makes list end with 3, unlike one that is absent, which gives 0 above.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("warning: manifest: fails: entry 1 (boot): SHA-256 of its block digests"),
            std::string::npos)
      << r.out;
  r = Run("list --json d.pkg");
  const nlohmann::json listed = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(listed["manifest"]["present"], true) << r.out;
  EXPECT_EQ(listed["manifest"]["valid"], false) << r.out;
  EXPECT_EQ(listed["manifest"]["signature"]["verified"], false) << r.out;
  // The value is turned into a string first, because find on a json value looks up an object's key
  // and not a piece of text.
  EXPECT_NE(listed["manifest"]["message"].get<std::string>().find("fails: entry 1 (boot)"),
            std::string::npos)
      << r.out;
}

// Card files: create lists them by name, check and list show both tables,
// and check --card compares each with the file of its name in the folder.
TEST_F(UpdpkgManifest, CardFilesAreListedShownAndChecked) {
  Write("wfconf.ini", "wf_wbf=a.wbf\nwf_info=a.info\n");
  Write("a.wbf", "WAVEFORM");
  // One file is given by a bare name and one by its full path; both must be listed by the bare
  // name.
  ASSERT_EQ(Run(std::string("create --card-file wfconf.ini --card-file ") + Path("a.wbf") +
                " c.pkg" + kModules)
                .status,
            0);
  EXPECT_EQ(UpdaterCheck("c.pkg"), 1);
  Result r = Run("check c.pkg");
  EXPECT_EQ(r.status, 0) << r.out;
  // The count stays at 2, one block for each payload: card files have digests of their own and add
  // no blocks.
  EXPECT_NE(r.out.find("\n  block digests: 2 of 1048576-byte blocks\n  card file wfconf.ini: "
                       "SHA-256 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  card file a.wbf: SHA-256 "), std::string::npos) << r.out;
  r = Run("list c.pkg");
  EXPECT_NE(r.out.find("\n  card file a.wbf: SHA-256 "), std::string::npos) << r.out;
  r = Run("list --json c.pkg");
  const nlohmann::json listed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << r.out;
  EXPECT_EQ(listed["manifest"]["blockDigests"]["count"], 2);
  // The table keeps the order of the command line: a.wbf is second, though it would sort before
  // wfconf.ini.
  EXPECT_EQ(listed["manifest"]["cardFiles"][1]["name"], "a.wbf");

  const std::string card = Path("card");
  ASSERT_EQ(system(("mkdir -p " + card + " && cp " + Path("wfconf.ini") + " " + Path("a.wbf") +
                    " " + card)
                       .c_str()),
            0);
  r = Run("check --card " + card + " c.pkg");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("card file a.wbf: SHA-256 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("... (matches)"), std::string::npos) << r.out;
  // Same length as "WAVEFORM" with one letter changed, so comparing sizes would not find it.
  Write("card/a.wbf", "WAVEFORX");
  ASSERT_EQ(system(("rm " + card + "/wfconf.ini").c_str()), 0);
  r = Run("check --json --card " + card + " c.pkg");
  EXPECT_EQ(r.status, 3) << r.out;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  // Both faults must be reported in one run: the missing first file may not end the comparison
  // before the second is looked at.
  EXPECT_EQ(j["manifest"]["cardFiles"][0]["onCard"], "missing");
  EXPECT_EQ(j["manifest"]["cardFiles"][1]["onCard"], "differs");

  // Names the table cannot hold, and a name twice, make no package.
  ASSERT_EQ(system(("mkdir -p " + Path("sub")).c_str()), 0);
  // The contents differ from the other a.wbf, but the table knows files by bare name, so the two
  // would clash.
  Write("sub/a.wbf", "other");
  const struct {
    std::string args;
    const char *error;
  } refused[] = {
      {" --card-file " + Path(".") + "/", "is not a plain file name"},
      {" --card-file a.wbf --card-file " + Path("sub/a.wbf"), "two files are named a.wbf"},
      {" --card-file nothing.here", "cannot open nothing.here"},
      {" --no-manifest --card-file a.wbf", "not with --no-manifest"},
  };
  for (const auto &c : refused) {
    // Each args string begins with a space because it is joined straight onto "create".
    r = Run("create" + c.args + " x.pkg" + kModules);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << "\n" << r.err;
  }
}

// Offsets and sizes are signed 32-bit fields: what would wrap is refused,
// before any payload is read.
TEST(MakeManifest, RefusesWhatA32BitOffsetCannotReach) {
  const std::string bytes = "abc";
  std::string encoded;
  std::string error;
  EXPECT_TRUE(MakeManifest({{"kn", 1, 3, nullptr, &bytes}}, 0, ManifestOptions(), &encoded, &error))
      << error;
  // The second argument is 2147483607. With the 40-byte header and the record's 12-byte head the
  // payload would start at 2147483659, which is 12 past the largest signed 32-bit value.
  EXPECT_FALSE(MakeManifest({{"kn", 1, 3, nullptr, &bytes}}, INT32_MAX - 40, ManifestOptions(),
                            &encoded, &error));
  EXPECT_NE(error.find("record 1 (kn): its payload of 3 bytes at byte 2147483659"),
            std::string::npos)
      << error;
  // Here the start fits and the end does not: kn's payload begins at byte 67 or later (40 + 12 + 3
  // + 12) and is 2147483587 bytes long, so it would end at 2147483654 or beyond. The string behind
  // it has three bytes, so the refusal must rest on the stated length.
  EXPECT_FALSE(
      MakeManifest({{"boot", 1, 3, nullptr, &bytes}, {"kn", 1, INT32_MAX - 60, nullptr, &bytes}}, 0,
                   ManifestOptions(), &encoded, &error));
  EXPECT_NE(error.find("record 2 (kn)"), std::string::npos) << error;
  EXPECT_NE(error.find("2147483647 bytes"), std::string::npos) << error;
}

}  // namespace

namespace {

// The bytes of PKG from its first record on: what sign copies as it is.
std::string RecordsOf(const std::string &package) {
  // Reads extraLength from bytes 36 to 39, lowest byte first. The casts to unsigned char keep a
  // byte such as 0xac from turning negative and filling the upper bits, and the top byte is
  // widened to uint32_t so that its shift cannot reach an int's sign bit.
  const uint32_t extra = static_cast<unsigned char>(package[36]) |
                         static_cast<unsigned char>(package[37]) << 8 |
                         static_cast<unsigned char>(package[38]) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(package[39])) << 24;
  // For an extraLength of 684 the records start at byte 724. A length that points past the end
  // makes substr throw, which fails the test.
  return package.substr(40 + extra);
}

TEST_F(UpdpkgManifest, SignAddsOrReplacesTheSignatureAndKeepsThePayloads) {
  ASSERT_EQ(Run("keygen a.sec a.pub").status, 0);
  ASSERT_EQ(Run("keygen b.sec b.pub").status, 0);
  ASSERT_EQ(Run(std::string("create u.pkg") + kModules).status, 0);
  // Room for the signature in the extra header bytes: nothing moves.
  ASSERT_EQ(Run(std::string("create --extra 64 r.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --sign a.sec s.pkg") + kModules).status, 0);
  // Compressed records stand at the end of the extra bytes, after the zeros.
  ASSERT_EQ(Run(std::string("create --compress c.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --compress --extra 64 cr.pkg") + kModules).status, 0);
  // u.pkg and c.pkg have no spare room, so they grow. r.pkg and cr.pkg take the 64 bytes from
  // their extra zeros, and s.pkg puts the new signature where a.sec's was.
  const struct {
    const char *in;
    bool grows;  // the extra header grows by the signature's 64 bytes
  } cases[] = {
      {"u.pkg", true}, {"r.pkg", false}, {"s.pkg", false}, {"c.pkg", true}, {"cr.pkg", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const std::string before = Read(c.in);
    const Result r = Run(std::string("sign --sign b.sec ") + c.in + " o.pkg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("o.pkg: signed by key "), std::string::npos) << r.out;
    const std::string after = Read("o.pkg");
    // With an OUT given, the input must stay as it was.
    EXPECT_EQ(Read(c.in), before);
    EXPECT_EQ(after.size(), before.size() + (c.grows ? 64 : 0));
    EXPECT_EQ(RecordsOf(after), RecordsOf(before));
    // The payloads (the compressed ones at the file's end) copied as they are.
    EXPECT_EQ(after.substr(after.size() - 20), before.substr(before.size() - 20));
    // The comparison stops at byte 36 because extraLength follows there, and it changes when the
    // header grows.
    EXPECT_EQ(after.substr(0, 36), before.substr(0, 36));  // the header data
    EXPECT_EQ(UpdaterCheck("o.pkg"), 1);
    EXPECT_EQ(Run("check --key b.pub o.pkg").status, 0);
    // This matters most for s.pkg, which a.sec had signed: the old signature must be replaced, not
    // kept beside the new one.
    EXPECT_EQ(Run("check --key a.pub o.pkg").status, 3);
    for (const char *tag : {"boot", "kn"}) {
      // --force is needed because x.bin is still there from the extraction before.
      ASSERT_EQ(Run(std::string("extract --force o.pkg ") + tag + " x.bin").status, 0);
      EXPECT_EQ(Read("x.bin"), Read(std::string(tag) + ".bin")) << tag;
    }
    // sign refuses an OUT that exists unless --force is given, so the next package needs the name
    // free again.
    ASSERT_EQ(std::remove(Path("o.pkg").c_str()), 0);
  }
  // In place, and through the streams.
  ASSERT_EQ(Run("sign --sign b.sec s.pkg").status, 0);
  EXPECT_EQ(Run("check --key b.pub s.pkg").status, 0);
  // The package comes back through standard output, which Run captures as bytes. A message printed
  // there would end up inside t.pkg.
  const Result streamed = Run("sign --sign a.sec - - <s.pkg");
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  Write("t.pkg", streamed.out);
  EXPECT_EQ(Run("check --key a.pub t.pkg").status, 0);

  // The check's text and JSON name the signer by its fingerprint, as keygen does.
  const Result made = Run("keygen c.sec c.pub");
  const std::string fingerprint = made.out.substr(4, 16);
  ASSERT_EQ(Run("sign --sign c.sec s.pkg").status, 0);
  // a.pub comes first and does not match, so the fingerprint shown must be that of the key that
  // verified the signature, not of the first one given.
  const Result checked = Run("check --key a.pub --key c.pub s.pkg");
  EXPECT_NE(checked.out.find("signed by key " + fingerprint), std::string::npos) << checked.out;
}

TEST_F(UpdpkgManifest, SignRefusesWhatItCannotSignAndLeavesEverything) {
  ASSERT_EQ(Run("keygen a.sec a.pub").status, 0);
  ASSERT_EQ(Run(std::string("create u.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --no-manifest n.pkg") + kModules).status, 0);
  ASSERT_EQ(Run(std::string("create --no-block-digests b.pkg") + kModules).status, 0);
  std::string damaged = Read("u.pkg");
  damaged[damaged.size() - 1] ^= 1;
  Write("d.pkg", damaged);
  Write("old.pkg", "old");
  ASSERT_EQ(mkdir(Path("mods").c_str(), 0755), 0);
  // The status tells the kind of refusal: 3 for a package that does not qualify, 1 for a file that
  // cannot be used or may not be replaced, 2 for a wrong command line. b.pkg passes the updater's
  // check in the tests above, yet sign turns it down for its missing block table.
  const struct {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"sign --sign a.sec n.pkg o.pkg", 3, "n.pkg has no manifest to sign"},
      {"sign --sign a.sec b.pkg o.pkg", 3, "the manifest has no block table"},
      {"sign --sign a.sec d.pkg o.pkg", 3, "d.pkg: the manifest fails: entry 2 (kn)"},
      {"sign --sign a.sec u.pkg old.pkg", 1, "old.pkg exists (--force replaces it)"},
      {"sign --sign a.sec u.pkg a.sec", 1, "a.sec is also an input"},
      {"sign --sign a.pub u.pkg o.pkg", 1, "a.pub"},
      {"sign --sign a.sec mods o.pkg", 1, "mods is a folder, not a package"},
      {"sign --sign a.sec nothere.pkg o.pkg", 1, "cannot open nothere.pkg"},
      {"sign u.pkg o.pkg", 2, "--sign SECRET_KEY_FILE is needed"},
      {"sign --sign a.sec", 2, "PKG and at most one OUT"},
      {"sign --sign a.sec -", 2, "give OUT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string before = Read("u.pkg");
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(Read("u.pkg"), before);
    EXPECT_EQ(Read("old.pkg"), "old");
    // A refusal may not leave a started output behind. It also keeps the cases apart, since a
    // leftover o.pkg would make a later one fail for the wrong reason.
    EXPECT_FALSE(std::ifstream(Path("o.pkg")).good());
  }
  // The same files as in the refused case, now with --force. That a.sec can still sign also shows
  // that the case naming it as OUT did not overwrite it.
  EXPECT_EQ(Run("sign --sign a.sec --force u.pkg old.pkg").status, 0);
  EXPECT_EQ(Run("check --key a.pub old.pkg").status, 0);
}

}  // namespace
