// The package check between the reader's scan and the first write, through
// Update on a simulated device: what is refused writes nothing at all.
#include "updater/package_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/results.h"
#include "package/manifest.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "sim/sim.h"
#include "storage/block_frames.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tests/unit/common/manifest_damage.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/sim_fixture.h"
#include "updater/update.h"

namespace {

constexpr uint32_t kSectors = 2097152;  // 1 GiB, the fixture's device
const char kPath[] = "/mnt/updatesd/update.pkg";

uint64_t RegionOf(int slot) { return RegionStart(kSectors, kModules[slot].distance); }

const std::vector<TestRecord> kRecords = {
    {"boot", 3, std::string(1000, 'b')},
    {"kn", 4, std::string(5000, 'k')},
    {"logo", 5, std::string(3000, 'l')},
};

class PackageGateTest : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    g_builtinInfo = new BuiltinInfoGetter();
    g_builtinInfo->Init(kSectors);
  }
  void TearDown() override {
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    SimDeviceTest::TearDown();
  }

  // Update with `bytes` as the package; notes the device writes it made.
  int RunUpdate(int factoryMode, const std::string &bytes) {
    WriteFile(kPath, bytes);
    return RunUpdateOnCard(factoryMode);
  }
  int RunUpdateOnCard(int factoryMode) {
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    const int before = sim::DeviceWrites();
    int rc = 0;
    out_ = CapturedStdout([&] { rc = Update(factoryMode, kPath); });
    writes_ = sim::DeviceWrites() - before;
    return rc;
  }
  // The reader's scan and the check alone, on the package at kPath; notes
  // the device writes they made.
  int ScanAndCheck(int factoryMode, const KeySet &keys, SlotDigests *digests = nullptr) {
    delete g_updatePackageInfo;
    g_updatePackageInfo = new UpdatePackageInfoGetter();
    FILE *package = OpenPackage(kPath);
    if (package == nullptr) {
      ADD_FAILURE() << "cannot open " << kPath;
      return 0;
    }
    const int before = sim::DeviceWrites();
    int rc = 0;
    out_ = CapturedStdout([&] {
      g_updatePackageInfo->Init(package);
      rc = CheckPackage(factoryMode, package, keys, digests);
    });
    fclose(package);
    writes_ = sim::DeviceWrites() - before;
    return rc;
  }
  int Count(const std::string &text) const {
    int n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  // What follows the reader's scan.
  std::string AfterScan() const { return out_.substr(out_.find("...read end...\n") + 15); }

  std::string out_;
  int writes_ = 0;
};

std::string Damaged(void (*damage)(std::string &)) {
  std::string p = BuildPackage(kRecords);
  damage(p);
  return p;
}

// Damaged packages, in either mode: -21, one line saying what failed, and
// not one device write (no module, no version block).
TEST_F(PackageGateTest, DamagedPackageWritesNothing) {
  const int extra = ManifestBytes(3, false);
  const int64_t payloads[] = {RecordAt(kRecords, 0, extra) + 12, RecordAt(kRecords, 1, extra) + 20,
                              RecordAt(kRecords, 2, extra) + 12 + 2999};
  std::vector<std::string> packages;
  for (int64_t at : payloads) {
    std::string p = BuildPackage(kRecords);
    p[static_cast<size_t>(at)] ^= 0x40;
    packages.push_back(p);
  }
  packages.push_back(
      Damaged([](std::string &p) { p += std::string("fs\0\0", 4) + TestLe32(1) + TestLe32(0); }));
  packages.push_back(Damaged([](std::string &p) { p.resize(p.size() - 1); }));
  packages.push_back(Damaged([](std::string &p) { p.replace(48, 4, TestLe32(65)); }));
  for (int factoryMode : {0, 1}) {
    for (size_t i = 0; i < packages.size(); ++i) {
      EXPECT_EQ(RunUpdate(factoryMode, packages[i]), kErrPackageDamaged) << i;
      EXPECT_EQ(writes_, 0) << i;
      EXPECT_EQ(Count("package damaged: "), 1) << out_;
      EXPECT_EQ(Count("[ OEM info ]"), 0) << out_;
    }
  }
}

// Every damaged form of the check's table, through the whole update in
// factory mode (which writes every module it finds): -21 and not one write.
TEST_F(PackageGateTest, EveryDamagedFormWritesNothing) {
  for (const DamageCase &c : ManifestDamageCases()) {
    std::string p = BuildPackage(DamageRecords());
    c.damage(p);
    EXPECT_EQ(RunUpdate(1, p), kErrPackageDamaged) << c.name;
    EXPECT_EQ(writes_, 0) << c.name;
    EXPECT_EQ(Count("package damaged: "), 1) << c.name << "\n" << out_;
    EXPECT_EQ(Count(c.reason), 1) << c.name << "\n" << out_;
  }
}

// A valid manifest adds one line after the scan; the run is otherwise the
// same as for the same records without one.
TEST_F(PackageGateTest, ValidManifestAddsOneLine) {
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  ASSERT_EQ(RunUpdate(1, BuildPackage(kRecords, none)), 1);
  const std::string without = AfterScan();
  EXPECT_EQ(Count("package manifest"), 0);

  Recreate(Options());
  g_builtinInfo->Init(kSectors);
  ASSERT_EQ(RunUpdate(1, BuildPackage(kRecords)), 1);
  const std::string line = "package manifest: 3 records, digests match, not signed\n";
  ASSERT_EQ(AfterScan().substr(0, line.size()), line);
  EXPECT_EQ(AfterScan().substr(line.size()), without);
  EXPECT_TRUE(ReadImage(RegionOf(kSlotKernel), 5000) == kRecords[1].payload);
}

// The keys decide: signed by a held key passes, by another key or not at
// all is refused, with "refused" rather than "damaged".
TEST_F(PackageGateTest, KeysDecideBeforeAnyWrite) {
  const PublicKey held[] = {TestPublicKey(0x11)};
  const KeySet keys = {held, 1};
  TestPackageOptions byHeld = KeyedOptions(), byOther = KeyedOptions(0x33), unsignedOne, none;
  TestPackageOptions noBlocks = byHeld;
  noBlocks.blockDigests = false;
  none.manifest = ManifestKind::kNone;
  const struct {
    TestPackageOptions options;
    int rc;
    const char *line;
  } cases[] = {
      {byHeld, 1, "package manifest: 3 records, digests match, signed by key "},
      {byOther, kErrPackageDamaged, "package refused: the signature matches none of the keys"},
      {unsignedOne, kErrPackageDamaged, "package refused: the manifest is not signed"},
      {none, kErrPackageDamaged, "package refused: the package has no manifest"},
      {noBlocks, kErrPackageDamaged, "package refused: the manifest has no block digests"},
  };
  for (const auto &c : cases) {
    WriteFile(kPath, BuildPackage(kRecords, c.options));
    delete g_updatePackageInfo;
    g_updatePackageInfo = new UpdatePackageInfoGetter();
    FILE *package = OpenPackage(kPath);
    ASSERT_NE(package, nullptr);
    int rc = 0;
    out_ = CapturedStdout([&] {
      g_updatePackageInfo->Init(package);
      rc = CheckPackage(0, package, keys);
    });
    fclose(package);
    EXPECT_EQ(rc, c.rc) << c.line;
    EXPECT_EQ(Count(c.line), 1) << out_;
  }
}

// A card that gives the true bytes once (the fault plan's rereads-differ):
// the package's last record is small enough that the reader's read of its
// head returns the file's last byte (and its first record large enough that
// opening the package does not), so every later read of it is inverted. The check decides from the
// header and manifest that the scan read, and the payloads it reads again
// differ: a damaged package, never one without a manifest, on either build
// and with or without block digests; nothing is written.
TEST_F(PackageGateTest, AHeaderThatReadsOtherwiseTheSecondTimeIsADamagedPackage) {
  const std::vector<TestRecord> small = {{"boot", 3, std::string(8000, 'b')},
                                         {"kn", 4, std::string(500, 'k')}};
  const PublicKey held[] = {TestPublicKey(0x11)};
  TestPackageOptions blocks;
  blocks.blockDigests = true;
  const struct {
    const char *name;
    TestPackageOptions options;
    KeySet keys;
  } cases[] = {
      {"unkeyed, entries only", TestPackageOptions(), {nullptr, 0}},
      {"unkeyed, block digests", blocks, {nullptr, 0}},
      {"keyed", KeyedOptions(), {held, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recreate(Options());
    WriteFile(kPath, BuildPackage(small, c.options));
    WriteFile("/faults", std::string("rereads-differ ") + kPath + "\n");
    sim::Restart();
    g_builtinInfo->Init(kSectors);
    EXPECT_EQ(ScanAndCheck(1, c.keys), kErrPackageDamaged) << out_;
    EXPECT_EQ(Count("package damaged: "), 1) << out_;
    EXPECT_EQ(writes_, 0);
    // The reader saw the true records.
    EXPECT_EQ(g_updatePackageInfo->GetRecord(kSlotKernel).size, 500);
  }
  // The whole update in factory mode, which writes every module it finds.
  Recreate(Options());
  WriteFile(kPath, BuildPackage(small));
  WriteFile("/faults", std::string("rereads-differ ") + kPath + "\n");
  sim::Restart();
  g_builtinInfo->Init(kSectors);
  EXPECT_EQ(RunUpdateOnCard(1), kErrPackageDamaged) << out_;
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(Count("[ OEM info ]"), 0) << out_;
}

// Bytes after the last whole record too few for a header, without a
// manifest: -17 before any write when any is not zero; zeros are padding.
TEST_F(PackageGateTest, AStubAfterTheLastRecordIsAPackageThatEndsEarly) {
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  const std::string whole = BuildPackage(kRecords, none);
  const struct {
    std::string tail;
    int rc;
    const char *line;
  } cases[] = {
      {std::string("fs\0\0", 4), kErrShortPackage,
       "package ends early: 4 bytes at offset 9076 after the last record, fewer than a record "
       "header's 12: 66730000 !!!!!"},
      {std::string("fs\0\0", 4) + TestLe32(2) + std::string("\x10\x27\0", 3), kErrShortPackage,
       "11 bytes at offset 9076 after the last record, fewer than a record header's 12: "
       "6673000002000000102700 !!!!!"},
      {"\x01", kErrShortPackage, "1 bytes at offset 9076 after the last record"},
      {std::string(4, '\0'), 1, nullptr},
      {std::string(11, '\0'), 1, nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RunUpdate(1, whole + c.tail), c.rc) << out_;
    EXPECT_EQ(writes_ == 0, c.rc < 0) << out_;
    EXPECT_EQ(Count("package ends early: "), c.rc < 0 ? 1 : 0) << out_;
    if (c.line != nullptr) {
      EXPECT_EQ(Count(c.line), 1) << out_;
    }
  }
}

// Both stages are checked: a first stage that would be written and
// committed (Boot differs from the device) does not hide a second-stage
// record cut short, and the second stage is decided as the run after the
// restart will decide it (with Boot's new version recorded). The check is
// called by itself: a whole normal run that passed it would end the test's
// process at the first-stage restart.
TEST_F(PackageGateTest, BothStagesMustLieInsideTheFileBeforeTheFirstWrite) {
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  std::string cut = BuildPackage(kRecords, none);
  cut.resize(cut.size() - 1000);  // into the Logo, a second-stage module
  std::string whole = BuildPackage(kRecords, none);
  devsim::DeviceOptions options = Options();
  options.versions[kSlotBoot] = 1;
  const struct {
    const std::string *package;
    int rc;
  } cases[] = {{&cut, kErrShortPackage}, {&whole, 1}};
  for (const auto &c : cases) {
    Recreate(options);
    g_builtinInfo->Init(kSectors);
    WriteFile(kPath, *c.package);
    EXPECT_EQ(ScanAndCheck(0, KeySet{nullptr, 0}), c.rc) << out_;
    EXPECT_EQ(writes_, 0);
    EXPECT_EQ(
        Count("package ends early: Logo needs 3000 bytes from offset 6076, the file has 8076"),
        c.rc == 1 ? 0 : 1)
        << out_;
  }
}

// What the writer is given for a slot: with a block table the block digests
// alone (the entry's digest is then theirs, not the payload's), else the
// payload's digest; nothing for a slot the package has no record for.
TEST_F(PackageGateTest, TheWriterGetsTheBlocksOrElseTheWholeDigest) {
  unsigned char kernel[kDigestBytes];
  crypto_hash_sha256(kernel, reinterpret_cast<const unsigned char *>(kRecords[1].payload.data()),
                     kRecords[1].payload.size());
  for (bool blocks : {true, false}) {
    TestPackageOptions options;
    options.blockDigests = blocks;
    WriteFile(kPath, BuildPackage(kRecords, options));
    SlotDigests digests;
    ASSERT_EQ(ScanAndCheck(1, KeySet{nullptr, 0}, &digests), 1) << out_;
    const PayloadDigests d = digests.Of(kSlotKernel);
    // One block: its digest is the whole payload's.
    const unsigned char *given = blocks ? d.blocks : d.whole;
    ASSERT_NE(given, nullptr) << blocks;
    EXPECT_EQ(std::memcmp(given, kernel, kDigestBytes), 0) << blocks;
    EXPECT_EQ(blocks ? d.whole : d.blocks, nullptr) << blocks;
    const PayloadDigests none = digests.Of(kSlotFileSystem);
    EXPECT_EQ(none.whole, nullptr);
    EXPECT_EQ(none.blocks, nullptr);
  }
}

// Four bytes that match no tag before a record: the reader used to note
// every later payload 4 bytes early, and the update wrote, "verified" and
// recorded those wrong bytes.
TEST_F(PackageGateTest, UnmatchedBytesBeforeARecordDoNotShiftItsPayload) {
  const std::string kernel(5000, 'k');
  const std::string logo = "LOGO" + std::string(2996, 'l');
  const std::string p = std::string(36, '\0') + TestLe32(0) + "JUNK" + std::string("kn\0\0", 4) +
                        TestLe32(4) + TestLe32(5000) + kernel + "logo" + TestLe32(5) +
                        TestLe32(3000) + logo;
  ASSERT_EQ(RunUpdate(1, p), 1);
  EXPECT_EQ(Count("offset = 56\n"), 1) << out_;
  EXPECT_TRUE(ReadImage(RegionOf(kSlotKernel), 5000) == kernel);
  EXPECT_TRUE(ReadImage(RegionOf(kSlotLogo), 3000) == logo);
}

// A payload that the run would write but the file cuts short: -17 before the
// first write. Today's form of the package and a record the run skips are
// left alone.
TEST_F(PackageGateTest, RecordToWriteMustLieInsideTheFile) {
  TestPackageOptions none;
  none.manifest = ManifestKind::kNone;
  std::string cut = BuildPackage(kRecords, none);
  cut.resize(cut.size() - 1);  // the logo's last byte
  for (int factoryMode : {0, 1}) {
    EXPECT_EQ(RunUpdate(factoryMode, cut), kErrShortPackage);
    EXPECT_EQ(writes_, 0);
    EXPECT_EQ(
        Count("package ends early: Logo needs 3000 bytes from offset 6076, the file has 9075"), 1)
        << out_;
    EXPECT_EQ(Count("[ OEM info ]"), 0);
  }

  // Boot last and cut short, but equal to the device's: normal mode skips it.
  std::vector<TestRecord> bootLast = {kRecords[1], kRecords[0]};
  std::string skipped = BuildPackage(bootLast, none);
  skipped.resize(skipped.size() - 10);
  devsim::DeviceOptions options = Options();
  options.versions[kSlotBoot] = 3;
  Recreate(options);
  g_builtinInfo->Init(kSectors);
  EXPECT_EQ(RunUpdate(0, skipped), 1) << out_;
  EXPECT_TRUE(ReadImage(RegionOf(kSlotKernel), 5000) == kRecords[1].payload);
}

// The updater never writes the package: it opens it for reading only, so a
// write-protected card works.
TEST_F(PackageGateTest, PackageIsOpenedForReadingOnly) {
  WriteFile(kPath, BuildPackage(kRecords));
  FILE *package = OpenPackage(kPath);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(fcntl(fileno(package), F_GETFL) & O_ACCMODE, O_RDONLY);
  fclose(package);

  // A write-protected card, where "r+" failed and every run restarted.
  WriteFile("/faults", "write-protected /mnt/updatesd\n");
  sim::Restart();
  EXPECT_EQ(RunUpdateOnCard(1), 1) << out_;
  EXPECT_TRUE(ReadImage(RegionOf(kSlotKernel), 5000) == kRecords[1].payload);
}

// What cannot be opened, or is a folder: one line naming the path and the
// reason, then -15.
TEST_F(PackageGateTest, PackageThatCannotBeOpenedIsNamed) {
  EXPECT_EQ(RunUpdateOnCard(1), kErrPackageOpen);
  EXPECT_EQ(Count("cannot open the update package /mnt/updatesd/update.pkg: No such file or "
                  "directory\n"),
            1)
      << out_;
  ASSERT_EQ(mkdir(HostPath(kPath).c_str(), 0755), 0);
  EXPECT_EQ(RunUpdateOnCard(1), kErrPackageOpen);
  EXPECT_EQ(Count("cannot open the update package /mnt/updatesd/update.pkg: Is a directory\n"), 1)
      << out_;
  EXPECT_EQ(writes_, 0);
}

}  // namespace

// Only the blocks the medium lacks: with a block table the medium is read
// first, and of the file system and the Kernel only the blocks that differ
// from the package are read from the card and written. A device that already
// holds some of them (the same package again, a power cut part way) ends
// with the package's image, and its transcript is the full update's.
class HeldBlocksTest : public OlderDeviceTest {
 protected:
  static constexpr int kBlock = kBlockDigestBlockBytes;
  static constexpr int kFsBlocks = 6;  // the last one short
  static constexpr int kKernelBlocks = 3;

  void SetUp() override {
    OlderDeviceTest::SetUp();
    RecreatePartitioned();
    g_mmcblk = static_cast<int>(kOlderDeviceSectors);
    records_ = {{"kn", 2, Bytes(2 * kBlock + 700, 3)}, {"fs", 2, Bytes(5 * kBlock + 4096, 5)}};
    TestPackageOptions options;
    options.blockDigests = true;
    package_ = BuildPackage(records_, options);
    extra_ = ManifestBytes(records_, options);
  }
  void TearDown() override {
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    OlderDeviceTest::TearDown();
  }
  // Bytes that differ from block to block and from `seed` to `seed`.
  static std::string Bytes(size_t n, int seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * seed + i / 4093 + seed) & 0xFF);
    return b;
  }
  static uint64_t FsAt() {
    return uint64_t{PartitionLayout(kOlderDeviceSectors).part[1].first} * 512;
  }
  static uint64_t KernelAt() {
    return RegionStart(kOlderDeviceSectors, kModules[kSlotKernel].distance);
  }
  // The device holds the package's payload of record `index` at `at`, but
  // for the blocks in `differ` and every byte from `cutAt` on (a cut).
  void Hold(int index, uint64_t at, const std::vector<int> &differ, size_t cutAt) {
    std::string bytes = records_[index].payload;
    const std::string old = Bytes(bytes.size(), 11);
    for (int b : differ) bytes[static_cast<size_t>(b) * kBlock + 77] ^= 0x10;
    if (cutAt < bytes.size()) bytes.replace(cutAt, std::string::npos, old.substr(cutAt));
    WriteImage(at, bytes);
  }
  int64_t PayloadAt(int index) const { return RecordAt(records_, index, extra_) + 12; }
  // Update in normal mode (Kernel and the file system are written whenever
  // the package holds them) with the package at kPath.
  int Run(const std::string &package, const std::string &faults = "") {
    WriteFile(kPath, package);
    WriteFile("/faults", faults);
    sim::Restart();
    delete g_builtinInfo;
    g_builtinInfo = new BuiltinInfoGetter();
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    CapturedStdout([&] { g_builtinInfo->Init(kOlderDeviceSectors); });
    const int before = sim::DeviceWrites();
    int rc = 0;
    out_ = CapturedStdout([&] { rc = Update(0, kPath); });
    writes_ = sim::DeviceWrites() - before;
    return rc;
  }
  uint64_t Written(int index, uint64_t at) const {
    return sim::BytesWritten(at, records_[index].payload.size());
  }
  // Bytes of the blocks `blocks` of record `index`'s payload.
  uint64_t BlockBytes(int index, const std::vector<int> &blocks) const {
    uint64_t n = 0;
    for (int b : blocks) {
      n += std::min<uint64_t>(kBlock,
                              records_[index].payload.size() - static_cast<uint64_t>(b) * kBlock);
    }
    return n;
  }

  // The table of devices that hold some of package_'s blocks: each ends
  // with the package's image, only the lacking blocks written.
  void ExpectOnlyLackingBlocksWritten();

  std::vector<TestRecord> records_;
  std::string package_;
  int extra_ = 0;
  std::string out_;
  int writes_ = 0;
};

TEST_F(HeldBlocksTest, OnlyTheBlocksTheMediumLacksAreWritten) { ExpectOnlyLackingBlocksWritten(); }

// A compressed package: the medium pass compares the plain blocks, and the
// frames of the blocks the medium holds are neither checked nor decompressed.
TEST_F(HeldBlocksTest, OnlyTheBlocksTheMediumLacksAreWrittenFromACompressedPackage) {
  TestPackageOptions options;
  options.blockDigests = true;
  package_ = BuildCompressedPackage(records_, options);
  ExpectOnlyLackingBlocksWritten();
}

// A damaged frame on the card: refused before the first write when the run
// needs its block; never read when the medium holds the block.
TEST_F(HeldBlocksTest, ADamagedFrameCountsOnlyWhenTheRunNeedsIt) {
  TestPackageOptions options;
  options.blockDigests = true;
  std::string damaged = BuildCompressedPackage(records_, options);
  ManifestCheck check;
  FILE *f = fmemopen(damaged.data(), damaged.size(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(CheckPackageManifest(f, KeySet{nullptr, 0}, &check), 1) << check.message;
  fclose(f);
  const Manifest &m = check.manifest;
  int fs = 0;
  while (m.ModuleOf(fs)->slot != kSlotFileSystem) ++fs;
  int64_t frame2 = m.entries[fs].offset;
  for (int b = 0; b < 2; ++b) frame2 += FrameLength(m.FramesOf(fs) + b * kFrameEntryBytes);
  damaged[static_cast<size_t>(frame2 + 9)] ^= 0x01;

  Hold(0, KernelAt(), {}, records_[0].payload.size());
  Hold(1, FsAt(), {2, 4}, records_[1].payload.size());
  EXPECT_EQ(Run(damaged), kErrPackageDamaged) << out_;
  EXPECT_EQ(writes_, 0);
  EXPECT_NE(out_.find("package damaged: entry 2 (Fs): block 3 frame SHA-256 "), std::string::npos)
      << out_;

  Hold(1, FsAt(), {4}, records_[1].payload.size());
  EXPECT_EQ(Run(damaged, std::string("count-reads ") + kPath + "\n"), 1) << out_;
  EXPECT_TRUE(ReadImage(FsAt(), records_[1].payload.size()) == records_[1].payload);
  EXPECT_EQ(Written(1, FsAt()), uint64_t{kBlock});
  // Block 4's frame twice (check and write), the head, manifest and tables.
  EXPECT_LT(sim::CountedBytesRead(),
            2 * uint64_t{FrameLength(m.FramesOf(fs) + 4 * kFrameEntryBytes)} + 256 * 1024);
}

void HeldBlocksTest::ExpectOnlyLackingBlocksWritten() {
  const size_t fsSize = records_[1].payload.size();
  const struct {
    const char *name;
    std::vector<int> fsDiffer;  // blocks of the file system the device lacks
    size_t fsCut;               // the device holds the new bytes up to here
    std::vector<int> kernelDiffer;
  } cases[] = {
      {"the package's own bytes", {}, fsSize, {}},
      {"first block", {0}, fsSize, {0}},
      {"middle block", {2}, fsSize, {1}},
      {"last, short block", {5}, fsSize, {2}},
      {"every block", {0, 1, 2, 3, 4, 5}, fsSize, {0, 1, 2}},
      {"cut inside block 1", {1, 2, 3, 4, 5}, size_t{kBlock} + 300 * 1024, {}},
      {"cut at block 3's start", {3, 4, 5}, 3 * size_t{kBlock}, {}},
      {"cut inside the last block", {5}, fsSize - 100, {}},
  };
  // The full update's transcript, from a device that holds none of it.
  Hold(0, KernelAt(), {0, 1, 2}, 0);
  Hold(1, FsAt(), {}, 0);
  ASSERT_EQ(Run(package_), 1) << out_;
  const std::string full = out_;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Hold(0, KernelAt(), c.kernelDiffer, records_[0].payload.size());
    Hold(1, FsAt(), c.fsDiffer, c.fsCut);
    EXPECT_EQ(Run(package_), 1) << out_;
    EXPECT_EQ(out_, full);
    EXPECT_TRUE(ReadImage(FsAt(), fsSize) == records_[1].payload);
    EXPECT_TRUE(ReadImage(KernelAt(), records_[0].payload.size()) == records_[0].payload);
    EXPECT_EQ(Written(1, FsAt()), BlockBytes(1, c.fsDiffer));
    EXPECT_EQ(Written(0, KernelAt()), BlockBytes(0, c.kernelDiffer));
    // Nothing else but the version block.
    EXPECT_EQ(sim::BytesWritten(0, uint64_t{kOlderDeviceSectors} * 512),
              BlockBytes(1, c.fsDiffer) + BlockBytes(0, c.kernelDiffer) + 64);
  }
}

// A damaged block on the card: refused before the first write when the run
// needs it; never read when the medium already holds it.
TEST_F(HeldBlocksTest, ADamagedCardBlockCountsOnlyWhenTheRunNeedsIt) {
  std::string damaged = package_;
  damaged[static_cast<size_t>(PayloadAt(1) + 2 * kBlock + 5)] ^= 0x01;

  Hold(0, KernelAt(), {}, records_[0].payload.size());
  Hold(1, FsAt(), {2, 4}, records_[1].payload.size());
  EXPECT_EQ(Run(damaged), kErrPackageDamaged) << out_;
  EXPECT_EQ(writes_, 0);
  EXPECT_NE(out_.find("package damaged: entry 2 (fs): block 3 SHA-256 "), std::string::npos)
      << out_;

  // The medium holds block 2: the run reads the card only for block 4 (once
  // for the check, once for the write) besides the package's head.
  Hold(1, FsAt(), {4}, records_[1].payload.size());
  EXPECT_EQ(Run(damaged, std::string("count-reads ") + kPath + "\n"), 1) << out_;
  EXPECT_TRUE(ReadImage(FsAt(), records_[1].payload.size()) == records_[1].payload);
  EXPECT_EQ(Written(1, FsAt()), uint64_t{kBlock});
  EXPECT_LT(sim::CountedBytesRead(), 2 * uint64_t{kBlock} + 256 * 1024);
}

// What a run with held blocks writes is still read back from the medium: a
// medium that stores a written chunk wrong fails the run, and the version is
// not recorded.
TEST_F(HeldBlocksTest, TheBlocksWrittenAreStillCheckedOnTheMedium) {
  Hold(0, KernelAt(), {}, records_[0].payload.size());
  Hold(1, FsAt(), {4}, records_[1].payload.size());
  EXPECT_EQ(Run(package_, "medium-corrupts-write 2\n"), kErrDataNotSame) << out_;
  EXPECT_EQ(writes_, 4) << "block 4's chunks, and no version block";
  EXPECT_NE(out_.find("ERROR : data not same"), std::string::npos) << out_;
}

// The kernel has partition 2 elsewhere than the medium's table (a table it
// read before), and there it holds the file system: a check made before
// the partition step re-reads the table must not take those blocks as held,
// since the writer will write at the table's place.
TEST_F(HeldBlocksTest, AFileSystemTheKernelPlacesElsewhereIsNotHeld) {
  Hold(0, KernelAt(), {}, records_[0].payload.size());
  Hold(1, FsAt(), {0, 1, 2, 3, 4, 5}, records_[1].payload.size());
  const std::string layout = ReadImage(0, 512);
  std::string shifted = layout;
  const uint32_t first = PartitionLayout(kOlderDeviceSectors).part[1].first + 2048;
  shifted.replace(446 + 16 + 8, 4, TestLe32(static_cast<int32_t>(first)));
  WriteImage(0, shifted);
  WriteImage(uint64_t{first} * 512, records_[1].payload);
  WriteFile(kPath, package_);
  sim::Restart();  // the kernel reads the shifted table
  WriteImage(0, layout);
  delete g_builtinInfo;
  g_builtinInfo = new BuiltinInfoGetter();
  CapturedStdout([&] { g_builtinInfo->Init(kOlderDeviceSectors); });
  g_updatePackageInfo = new UpdatePackageInfoGetter();
  FILE *package = OpenPackage(kPath);
  ASSERT_NE(package, nullptr);
  SlotDigests digests;
  int rc = 0;
  out_ = CapturedStdout([&] {
    g_updatePackageInfo->Init(package);
    rc = CheckPackage(0, package, KeySet{nullptr, 0}, &digests);
  });
  fclose(package);
  ASSERT_EQ(rc, 1) << out_;
  EXPECT_FALSE(digests.heldKnown[kSlotFileSystem]);
  EXPECT_EQ(digests.Of(kSlotFileSystem).held, nullptr);
  EXPECT_TRUE(digests.heldKnown[kSlotKernel]);
}

namespace {

// The plain package of kRecords and an OEM record, and the same compressed.
std::vector<TestRecord> WithOEM() {
  std::vector<TestRecord> r = kRecords;
  std::string oem(68, '\0');
  oem.replace(4, 9, "Velmora-6");
  r.insert(r.begin(), TestRecord{"oem", 2, oem});
  r.push_back({"fs", 6, std::string(3 * 1048576 + 77, 'f')});
  return r;
}

}  // namespace

// The checked manifest's entries become the reader's records, the plain sizes
// and the frames' offsets, with the OEM info payload decompressed; the writer
// gets the frame table.
TEST_F(PackageGateTest, ACompressedPackageGivesTheReaderItsRecords) {
  const std::vector<TestRecord> records = WithOEM();
  WriteFile(kPath, BuildCompressedPackage(records));
  SlotDigests digests;
  ASSERT_EQ(ScanAndCheck(0, KeySet{nullptr, 0}, &digests), 1) << out_;
  EXPECT_EQ(writes_, 0);
  for (const TestRecord &r : records) {
    const int slot = MatchTag((r.tag + std::string(4, '\0')).data())->slot;
    const UpdatePackageInfoGetter::Package &got = g_updatePackageInfo->GetRecord(slot);
    EXPECT_EQ(got.version, r.version) << r.tag;
    EXPECT_EQ(got.size, static_cast<int>(r.payload.size())) << r.tag;
    EXPECT_NE(digests.Of(slot).frames, nullptr) << r.tag;
  }
  ASSERT_NE(g_updatePackageInfo->GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(g_updatePackageInfo->GetOEMInfoData(), 68), records[0].payload);
  EXPECT_NE(out_.find("package manifest: 5 compressed records, digests match"), std::string::npos)
      << out_;
}
