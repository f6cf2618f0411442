#include "storage/builtin_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "sim/sim.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/common/test_bytes.h"

namespace {

constexpr uint32_t kSectors = 2097152;           // 1 GiB
// Lies 2053 sectors before the end: 2097152 * 512 - 2053 * 512 = 1073741824 - 1051136. The
// expected seek lines below repeat this number as text, so a change to kSectors means changing
// them too.
constexpr uint64_t kBlockAt = 1072690688;        // its version-block sector
constexpr uint64_t kOEMAt = kBlockAt - 3 * 512;  // OEM info record
constexpr uint64_t kSerialAt = kBlockAt - 512;   // serial number

// A 64-byte block from eight 4-byte tag fields and versions in slot order.
std::string Block(const char *const tags[kModuleCount], const int32_t versions[kModuleCount]) {
  // The explicit length 4 keeps NUL bytes inside a tag such as "oem\0", where a plain C-string
  // conversion would stop early and shift every later field. Each tag must therefore have four
  // readable bytes.
  std::string block;
  for (int i = 0; i < kModuleCount; ++i) block += std::string(tags[i], 4) + Le32(versions[i]);
  return block;
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

class BuiltinInfoTest : public SimDeviceTest {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = kSectors;
    // Slot i holds i + 1, so every version is distinct and nonzero, and a swapped or unloaded slot
    // shows up in ExpectVersions.
    for (int i = 0; i < kModuleCount; ++i) o.versions[i] = i + 1;
    o.project = "PROJ-A";
    o.serial = "SN-0042";
    return o;
  }
  void Faults(const std::string &plan) {
    // The plan has to be in place before the restart. An empty plan lifts the earlier faults.
    WriteFile("/faults", plan);
    sim::Restart();
  }
  static void ExpectVersions(const BuiltinInfoGetter &store, const int32_t expected[]) {
    for (int i = 0; i < kModuleCount; ++i) EXPECT_EQ(store.GetVersion(i), expected[i]) << i;
  }
};

TEST_F(BuiltinInfoTest, InitWithoutSectorsReadsNothingAndChangesNothing) {
  BuiltinInfoGetter store;
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.Init(0); }), "");
  EXPECT_EQ(rc, -1);
  const int32_t zero[kModuleCount] = {};
  ExpectVersions(store, zero);
  EXPECT_EQ(store.HasBuiltinInfo(), 0);
  // Compares the full field by length; a C-string comparison would stop at the first NUL and miss
  // stray bytes behind it.
  EXPECT_EQ(std::string(store.GetSN(), kSerialBytes), Zeros(kSerialBytes));
  OEMInfoModule oem = store.GetOEMInfoModule();
  // Comparing with 68 zeros also pins the size of the struct, since strings of different lengths
  // are unequal.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&oem), sizeof(oem)), Zeros(68));
}

TEST_F(BuiltinInfoTest, LoadsAllThreeRecordsWhenTheBlockBeginsWithBoot) {
  BuiltinInfoGetter store;
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.Init(kSectors); }),
            "seek ret = 1072690688\nread ret = 64\n"
            "\n******   I find some info in it! **********\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(store.HasBuiltinInfo(), 1);
  const int32_t loaded[kModuleCount] = {1, 2, 3, 4, 5, 6, 7, 8};
  ExpectVersions(store, loaded);
  EXPECT_EQ(std::string(store.GetSN()), "SN-0042");
  // Compares the two pointers, not the text they point to.
  EXPECT_EQ(store.GetSN(), store.GetSN()) << "the store's own bytes, not a copy";

  OEMInfoModule first = store.GetOEMInfoModule();
  OEMInfoModule second = store.GetOEMInfoModule();
  EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);
  EXPECT_STREQ(first.project, "PROJ-A");
  // The name must start at byte 4 of the record, with no padding before it, because the record is
  // laid out as raw bytes on the device.
  EXPECT_EQ(reinterpret_cast<char *>(&first) + 4, first.project);
  // The module is returned by value, so changing this copy must not reach the store.
  first.project[0] = 'X';
  EXPECT_STREQ(store.GetOEMInfoModule().project, "PROJ-A");
}

TEST_F(BuiltinInfoTest, AnAllZeroBlockMeansNoInfoAndTheOtherRecordsAreNotRead) {
  devsim::DeviceOptions o = Options();
  o.withInfo = false;
  Recreate(o);
  // Present on the device, but not to be read without "boot".
  WriteImage(kOEMAt, "\1\2\3\4OTHER");
  WriteImage(kSerialAt, "SERIAL");

  BuiltinInfoGetter store;
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.Init(kSectors); }),
            "seek ret = 1072690688\nread ret = 64\n"
            "\n********* There is nothing in it! ***********\n");
  // A return of 1 means that the block was read, not that it holds anything; HasBuiltinInfo tells
  // the two apart.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(store.HasBuiltinInfo(), 0);
  const int32_t zero[kModuleCount] = {};
  ExpectVersions(store, zero);
  EXPECT_STREQ(store.GetOEMInfoModule().project, "");
  EXPECT_EQ(std::string(store.GetSN(), kSerialBytes), Zeros(kSerialBytes));
}

// A record that cannot be read is no blank device: -22 with a line naming it,
// and the store keeps what it held (here: the first load's records).
struct UnreadableCase {
  const char *name;
  const char *faults;
  unsigned sectors;
  const char *log;
};
void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.name; }

class UnreadableRecordTest : public BuiltinInfoTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableRecordTest, IsAFailureThatChangesNothing) {
  const UnreadableCase &c = GetParam();
  BuiltinInfoGetter store;
  CapturedStdout([&] { ASSERT_EQ(store.Init(kSectors), 1); });
  Faults(c.faults);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.Init(c.sectors); }), c.log);
  EXPECT_EQ(rc, kErrInfoUnreadable);
  EXPECT_EQ(store.HasBuiltinInfo(), 1);
  const int32_t loaded[kModuleCount] = {1, 2, 3, 4, 5, 6, 7, 8};
  ExpectVersions(store, loaded);
  EXPECT_STREQ(store.GetOEMInfoModule().project, "PROJ-A");
  EXPECT_EQ(std::string(store.GetSN()), "SN-0042");
}

#define FOUND \
  "seek ret = 1072690688\nread ret = 64\n\n******   I find some info in it! **********\n"
INSTANTIATE_TEST_SUITE_P(
    Records, UnreadableRecordTest,
    ::testing::Values(
        // Reads counted from the load's first: the block, the OEM record, the serial.
        UnreadableCase{"VersionBlockReadFails", "read-error /dev/mmcblk0 1\n", kSectors,
                       "seek ret = 1072690688\nread ret = -1\n\n\n!!!!!!!!!  ERROR : cannot read "
                       "the version block: a read failed !!!!!\n\n"},
        UnreadableCase{"OEMRecordReadFails", "read-error /dev/mmcblk0 2\n", kSectors,
                       FOUND "\n\n!!!!!!!!!  ERROR : cannot read the OEM info record: a read "
                             "failed !!!!!\n\n"},
        UnreadableCase{"SerialReadFails", "read-error /dev/mmcblk0 3\n", kSectors,
                       FOUND "\n\n!!!!!!!!!  ERROR : cannot read the serial number: a read "
                             "failed !!!!!\n\n"},
        // A count past the device's end puts the block at its very end: nothing to read.
        UnreadableCase{"VersionBlockReadShort", "", kSectors + 2053,
                       "seek ret = 1073741824\nread ret = 0\n\n\n!!!!!!!!!  ERROR : cannot read "
                       "the version block: 0 of 64 bytes !!!!!\n\n"},
        // Beyond the device the seek fails: the read must not take sector 0 for the block.
        UnreadableCase{"VersionBlockUnreachable", "", kSectors + 2054,
                       "seek ret = 4294967295\n\n\n!!!!!!!!!  ERROR : cannot read the version "
                       "block: its sector cannot be reached !!!!!\n\n"}),
    [](const ::testing::TestParamInfo<UnreadableCase> &info) { return info.param.name; });
#undef FOUND

// Whatever the sector holds is loaded, and written back beside the stamped
// tags: the unstamped bytes 19, 42, 43, 58 and 59 and every unset version.
struct RoundTripCase {
  const char *name;
  const char *firstTag;
  int present;
};
// GoogleTest calls this to print a parameter; without it a failure would show the struct as raw
// bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class VersionRoundTripTest : public BuiltinInfoTest,
                             public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(VersionRoundTripTest, UpdateVersionKeepsWhatNoOneSet) {
  const RoundTripCase &c = GetParam();
  // The letters Q, R, S, T and U sit on the unstamped bytes. Slot 2 starts at 2 * 8 = 16, so its
  // fourth tag byte, Q, is byte 19; slot 5 starts at 40, which puts R and S at 42 and 43.
  const char *const found[kModuleCount] = {c.firstTag, "hard", "oemQ", "rckn",
                                           "rcfs",     "knRS", "logo", "fsTU"};
  // A negative number and the largest int32_t show that all 32 bits survive the round trip.
  const int32_t versions[kModuleCount] = {100, -101, 102, 103, 104, 105, 106, 0x7FFFFFFF};
  // The 0xEE filler after the 64-byte block completes the sector, so a write that reached past the
  // block would be seen in the final comparison.
  WriteImage(kBlockAt, Block(found, versions) + std::string(448, '\xEE'));

  BuiltinInfoGetter store;
  CapturedStdout([&] { EXPECT_EQ(store.Init(kSectors), 1); });
  EXPECT_EQ(store.HasBuiltinInfo(), c.present);
  // The versions are loaded even when the first tag is not "boot" and HasBuiltinInfo is 0.
  ExpectVersions(store, versions);

  store.SetKernelVersion(77);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.UpdateVersion(); }),
            "seek ret = 1072690688\nwrite ret = 64 \n");
  EXPECT_EQ(rc, 1);
  const char *const stamped[kModuleCount] = {"boot", "hard", "oemQ", "rckn",
                                             "rcfs", "knRS", "logo", "fsTU"};
  int32_t written[kModuleCount];
  std::memcpy(written, versions, sizeof(written));
  written[kSlotKernel] = 77;
  EXPECT_EQ(ReadImage(kBlockAt, 512), Block(stamped, written) + std::string(448, '\xEE'));
}

INSTANTIATE_TEST_SUITE_P(Sectors, VersionRoundTripTest,
                         ::testing::Values(RoundTripCase{"Found", "boot", 1},
                                           RoundTripCase{"CapitalB", "Boot", 0},
                                           RoundTripCase{"ShortTag", "boo\0", 0}),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) {
                           return info.param.name;
                         });

TEST_F(BuiltinInfoTest, ANeverLoadedStoreWritesTheEightTagsAndZeros) {
  Faults("fail-open /dev/mmcblk0\n");
  BuiltinInfoGetter store;
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.Init(kSectors); }), "open /dev/mmcblk0 failed !\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(store.HasBuiltinInfo(), 0);

  Faults("");
  store.SetLogoVersion(9);
  // Succeeds at the right place although Init could not open the device: the failed Init still
  // left its sector count in the store. The versions 1 to 8 on the device were never loaded, so
  // zeros replace them.
  CapturedStdout([&] { EXPECT_EQ(store.UpdateVersion(), 1); });
  // The NULs are spelled out because Block reads four bytes from each tag, and "kn" alone has only
  // three.
  const char *const tags[kModuleCount] = {"boot", "hard",   "oem\0", "rckn",
                                          "rcfs", "kn\0\0", "logo",  "fs\0\0"};
  const int32_t versions[kModuleCount] = {0, 0, 0, 0, 0, 0, 9, 0};
  EXPECT_EQ(ReadImage(kBlockAt, 64), Block(tags, versions));
}

// Every way the block cannot be written: -1, and nothing lands anywhere else.
struct FailedWriteCase {
  const char *name;
  const char *faults;
  unsigned initSectors;  // 0: Init(0), the store has no sector count
  const char *log;
};
void PrintTo(const FailedWriteCase &c, std::ostream *os) { *os << c.name; }

class FailedVersionWriteTest : public BuiltinInfoTest,
                               public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedVersionWriteTest, ReturnsMinusOne) {
  const FailedWriteCase &c = GetParam();
  BuiltinInfoGetter store;
  // Runs before the faults are set, so loading is undisturbed and only UpdateVersion meets them.
  CapturedStdout([&] { store.Init(c.initSectors); });
  Faults(c.faults);
  // Covers the two places a misdirected write could do harm: the start of the device and the real
  // block.
  const std::string before = ReadImage(0, 512) + ReadImage(kBlockAt, 64);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.UpdateVersion(); }), c.log);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ReadImage(0, 512) + ReadImage(kBlockAt, 64), before);
}

// The logs show how far each attempt got. A failed open prints no seek line, and a failed seek
// prints -1 as the unsigned 4294967295. A count one too small seeks to 1072690688 - 512 =
// 1072690176, the serial number's sector, and stops there without a write line.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedVersionWriteTest,
    ::testing::Values(FailedWriteCase{"OpenFails", "fail-open /dev/mmcblk0\n", kSectors,
                                      "update version failed.\n"},
                      // (0 - 2053) * 512 lies beyond the device: the seek fails, and the block
                      // must not be written at byte 0 where the device stands.
                      FailedWriteCase{"NoSectorCount", "", 0,
                                      "seek ret = 4294967295\nupdate version failed.\n"},
                      // A count beyond the device puts the sector at its end, one
                      // short of it inside: neither is the device's own tail.
                      FailedWriteCase{"CountBeyondTheDevice", "", kSectors + 2053,
                                      "seek ret = 1073741824\nupdate version failed.\n"},
                      // The medium refuses the block's write.
                      FailedWriteCase{"WriteFails", "refuse-write 1\n", kSectors,
                                      "seek ret = 1072690688\nwrite ret = -1 \n"},
                      FailedWriteCase{"CountShortOfTheDevice", "", kSectors - 1,
                                      "seek ret = 1072690176\nupdate version failed.\n"}),
    [](const ::testing::TestParamInfo<FailedWriteCase> &info) { return info.param.name; });

// A medium that takes the block's write and stores other bytes: the write and
// its flush succeed, only a read from the medium tells.
TEST_F(BuiltinInfoTest, AVersionBlockTheMediumDidNotKeepIsAFailure) {
  BuiltinInfoGetter store;
  CapturedStdout([&] { store.Init(kSectors); });
  store.SetVersion(kSlotKernel, 9);
  Faults("medium-corrupts-write 1\n");
  int rc = 0;
  // The write reports all 64 bytes, yet the call must still fail, so the write's own result is not
  // enough for success.
  EXPECT_EQ(CapturedStdout([&] { rc = store.UpdateVersion(); }),
            "seek ret = 1072690688\nwrite ret = 64 \nupdate version failed.\n");
  EXPECT_EQ(rc, -1);
}

// Beyond 4 GiB the records are at the true end; the log shows the low 32 bits.
struct LargeDeviceCase {
  const char *name;
  uint64_t sectors;
  uint64_t blockAt;
};
void PrintTo(const LargeDeviceCase &c, std::ostream *os) { *os << c.name; }

class LargeDeviceTest : public BuiltinInfoTest,
                        public ::testing::WithParamInterface<LargeDeviceCase> {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o = BuiltinInfoTest::Options();
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam is already valid
    // when the device is built.
    o.sectors = GetParam().sectors;
    return o;
  }
};

TEST_P(LargeDeviceTest, FindsTheRecordsAtTheEnd) {
  const LargeDeviceCase &c = GetParam();
  // Confirms that the simulator put the block at the full 64-bit position, so a later failure
  // points to the store.
  ASSERT_EQ(ReadImage(c.blockAt, 4), "boot");
  BuiltinInfoGetter store;
  // The sector count fits in 32 bits but the byte position does not: 16777216 * 512 is 2^33, so
  // the store has to compute it in 64 bits.
  EXPECT_EQ(CapturedStdout([&] { store.Init(static_cast<unsigned>(c.sectors)); }),
            "seek ret = 4293916160\nread ret = 64\n"
            "\n******   I find some info in it! **********\n");
  EXPECT_EQ(store.GetFileSystemVersion(), 8);
  EXPECT_STREQ(store.GetOEMInfoModule().project, "PROJ-A");
  EXPECT_EQ(std::string(store.GetSN()), "SN-0042");
}

// A size file that could not be read gives a count of 0, whose tail wraps to
// just below 4 GiB: inside partition 1 of a larger device (and right only by
// chance on one of exactly 4 GiB).
TEST_P(LargeDeviceTest, ACountOfZeroWritesNoBlockBelowFourGiB) {
  BuiltinInfoGetter store;
  EXPECT_EQ(store.Init(0), -1);
  // Equals 4293916160. Unlike on the 1 GiB device, a seek there succeeds, so the write has to be
  // refused because the count is not the device's. On the 4 GiB device this is the real block, and
  // the write is refused all the same.
  const uint64_t wrapped = 0x100000000ull - 2053 * 512;
  const std::string before = ReadImage(wrapped, 64);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store.UpdateVersion(); }),
            "seek ret = 4293916160\nupdate version failed.\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ReadImage(wrapped, 64), before);
}

// Both sizes log the same seek value, since 8588883456 - 4294967296 = 4293916160; the records
// found, not the log, tell the right position from the wrapped one.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeDeviceTest,
                         ::testing::Values(LargeDeviceCase{"FourGiB", 8388608, 4293916160ull},
                                           LargeDeviceCase{"EightGiB", 16777216, 8588883456ull}),
                         [](const ::testing::TestParamInfo<LargeDeviceCase> &info) {
                           return info.param.name;
                         });

}  // namespace
