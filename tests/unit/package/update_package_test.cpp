/*
 * Lays out update packages byte by byte, has a reader scan them, and checks what it keeps:
 * version, size and offset for each module slot, the OEM info payload, the bytes left at the end,
 * and the text it printed. Small helpers build the bytes, ScanBytes runs Init on a new reader and
 * captures stdout, and ExpectEntries compares the slots. Records start at 40 plus the extra
 * length, and a payload starts 12 bytes after its record's tag; the expected offsets follow from
 * that. Empty and cut-off files are expected to make Init return 1 too.
 */
#include "package/update_package.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "storage/modules.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/test_bytes.h"

namespace {

using Reader = UpdatePackageInfoGetter;

// A 4-byte tag word from a literal of exactly four characters.
std::string Word(const char (&text)[5]) { return std::string(text, 4); }

// Tag, version and size, without the payload.
std::string Head(const std::string &word, int32_t version, int32_t size) {
  // Cases whose size field is negative, huge or at odds with the bytes that follow use this head
  // by itself.
  return word + Le32(version) + Le32(size);
}

// A whole record whose payload is `size` bytes of 0xAB.
std::string Rec(const std::string &word, int32_t version, int32_t size) {
  // 0xAB is no letter, so payload bytes cannot pass for a tag if the scan lands among them. size
  // is also the string's length and must not be negative.
  return Head(word, version, size) + std::string(size, '\xAB');
}

// 36 zero bytes and the extra length make up the 40-byte header, followed by the filler and the
// records. A negative extraLength is written as given and adds no filler.
std::string Pkg(int32_t extraLength, const std::vector<std::string> &records) {
  std::string bytes(36, '\0');
  bytes += Le32(extraLength);
  if (extraLength > 0) bytes += std::string(extraLength, '\x5A');
  for (const std::string &r : records) bytes += r;
  return bytes;
}

// reader outlives the file, which ScanBytes closes before it returns, so the getters have to
// answer from what Init kept.
struct Scan {
  std::unique_ptr<Reader> reader;
  std::string log;
};

Scan ScanBytes(const std::string &bytes) {
  FILE *file = tmpfile();
  // EXPECT_ is used because ASSERT_ leaves the function with a plain return, which does not
  // compile where a Scan must be returned.
  EXPECT_NE(file, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  rewind(file);
  Scan scan{std::unique_ptr<Reader>(new Reader), ""};
  // Empties the stdio buffer first, so that text printed earlier does not end up in this scan's
  // log.
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan.reader->Init(file), 1);
  fflush(stdout);
  scan.log = testing::internal::GetCapturedStdout();
  fclose(file);
  return scan;
}

struct Entry {
  int slot;
  int version;
  int size;
  int offset;
};

// The getters of each slot, in slot order.
struct Getters {
  int (Reader::*version)() const;
  int (Reader::*size)() const;
  int (Reader::*offset)() const;
};
// Row i must belong to slot i, because ExpectEntries uses one index for this table and for
// kModules. A missing row would compile and leave null member pointers at the end.
const Getters kGetters[kModuleCount] = {
    {&Reader::GetBootVersion, &Reader::GetBootSize, &Reader::GetBootOffset},
    {&Reader::GetHardInfoVersion, &Reader::GetHardInfoSize, &Reader::GetHardInfoOffset},
    {&Reader::GetOEMInfoVersion, &Reader::GetOEMInfoSize, &Reader::GetOEMInfoOffset},
    {&Reader::GetRecKernelVersion, &Reader::GetRecKernelSize, &Reader::GetRecKernelOffset},
    {&Reader::GetRecFileSystemVersion, &Reader::GetRecFileSystemSize,
     &Reader::GetRecFileSystemOffset},
    {&Reader::GetKernelVersion, &Reader::GetKernelSize, &Reader::GetKernelOffset},
    {&Reader::GetLogoVersion, &Reader::GetLogoSize, &Reader::GetLogoOffset},
    {&Reader::GetFileSystemVersion, &Reader::GetFileSystemSize, &Reader::GetFileSystemOffset},
};

// Every slot holds what `found` lists for it, and zero otherwise.
void ExpectEntries(const Reader &reader, const std::vector<Entry> &found) {
  // Goes through the slots and not through found, so a slot filled by mistake is caught as well.
  // If found names a slot twice, the later entry counts.
  for (int slot = 0; slot < kModuleCount; ++slot) {
    Entry want{slot, 0, 0, 0};
    for (const Entry &e : found) {
      if (e.slot == slot) want = e;
    }
    const Getters &g = kGetters[slot];
    EXPECT_EQ((reader.*g.version)(), want.version) << kModules[slot].name;
    EXPECT_EQ((reader.*g.size)(), want.size) << kModules[slot].name;
    EXPECT_EQ((reader.*g.offset)(), want.offset) << kModules[slot].name;
  }
}

TEST(UpdatePackageReader, LogsEachRecordAndTheEnd) {
  const Scan scan = ScanBytes(Pkg(0, {Rec(Word("boot"), 7, 1000), Rec(Word("kn\0\0"), 8, 2000),
                                      Rec(Word("fs\0\0"), -9, 3000)}));
  // boot's payload starts at 40 + 12 = 52 and ends at 1052, where the tag of kn begins, hence
  // 1064. Then 1064 + 2000 + 12 = 3076 for fs.
  ExpectEntries(
      *scan.reader,
      {{kSlotBoot, 7, 1000, 52}, {kSlotKernel, 8, 2000, 1064}, {kSlotFileSystem, -9, 3000, 3076}});
  EXPECT_EQ(scan.log,
            "[ reading boot ]\nversion = 7\nsize = 1000\noffset = 52\n\n\n"
            "[ reading kn ]\nversion = 8\nsize = 2000\noffset = 1064\n\n\n"
            "[ reading fs ]\nversion = -9\nsize = 3000\noffset = 3076\n\n\n"
            "...read end...\n");
  // Without an OEM info record there is no array at all, unlike after a record of size 0.
  EXPECT_EQ(scan.reader->GetOEMInfoData(), nullptr);
}

// found lists the slots that are filled; the others must read zero. In LastRecordOfATagWins kn
// lies at 52 + 4 + 12 = 68 and the second logo at 68 + 1 + 12 = 81, which replaces the first
// logo's entry at 52.
struct LayoutCase {
  const char *name;
  std::string bytes;
  std::vector<Entry> found;
};

// Keeps the raw package bytes out of the test output.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, RecordsLandInTheirSlots) {
  const Scan scan = ScanBytes(GetParam().bytes);
  ExpectEntries(*scan.reader, GetParam().found);
}

// Offsets are the position of the record's tag plus 12.
INSTANTIATE_TEST_SUITE_P(
    UpdatePackageReader, Layout,
    testing::Values(LayoutCase{"ExtraLength200",
                               Pkg(200, {Rec(Word("boot"), 1, 10)}),
                               {{kSlotBoot, 1, 10, 252}}},
                    LayoutCase{"AnyOrder",
                               Pkg(0, {Rec(Word("fs\0\0"), 1, 5), Rec(Word("logo"), 2, 7),
                                       Rec(Word("rcfs"), 3, 1), Rec(Word("boot"), 4, 2)}),
                               {{kSlotFileSystem, 1, 5, 52},
                                {kSlotLogo, 2, 7, 69},
                                {kSlotRecFileSystem, 3, 1, 88},
                                {kSlotBoot, 4, 2, 101}}},
                    LayoutCase{"SizeZeroRecord",
                               Pkg(0, {Rec(Word("hard"), 1, 0), Rec(Word("rckn"), 2, 3)}),
                               {{kSlotHardInfo, 1, 0, 52}, {kSlotRecKernel, 2, 3, 64}}},
                    LayoutCase{"LastRecordOfATagWins",
                               Pkg(0, {Rec(Word("logo"), 1, 4), Rec(Word("kn\0\0"), 2, 1),
                                       Rec(Word("logo"), 3, 6)}),
                               {{kSlotLogo, 3, 6, 81}, {kSlotKernel, 2, 1, 68}}},
                    LayoutCase{"TrailingBytesTooShortForATag",
                               Pkg(0, {Rec(Word("boot"), 1, 2)}) + "kn\0",
                               {{kSlotBoot, 1, 2, 52}}},
                    LayoutCase{"FileEndsInsideTheHeader", std::string(20, '\0'), {}},
                    LayoutCase{"EmptyFile", "", {}}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// word is a std::string because it may hold NULs. logged is the log's first line and is compared
// just for words that match a module.
struct WordCase {
  const char *name;
  std::string word;
  int slot;  // -1: no module
  const char *logged;
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

class TagWord : public testing::TestWithParam<WordCase> {};

// Only a tag's own bytes are compared; the rest of the word is kept as read.
TEST_P(TagWord, MatchesByPrefix) {
  const WordCase &c = GetParam();
  const Scan scan = ScanBytes(Pkg(0, {Rec(c.word, 5, 3)}));
  // A word that matches no module leaves neither an entry nor a heading, just the closing line.
  if (c.slot < 0) {
    ExpectEntries(*scan.reader, {});
    EXPECT_EQ(scan.log, "...read end...\n");
  } else {
    ExpectEntries(*scan.reader, {{c.slot, 5, 3, 52}});
    // Cuts the log after its first line feed. In KernelNulTail the heading stops at the NUL, so
    // the 0xFF behind it is not printed.
    EXPECT_EQ(scan.log.substr(0, scan.log.find('\n') + 1), std::string(c.logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    UpdatePackageReader, TagWord,
    testing::Values(WordCase{"KernelAnyTail", Word("knXY"), kSlotKernel, "[ reading knXY ]\n"},
                    WordCase{"KernelNulTail", Word("kn\0\xFF"), kSlotKernel, "[ reading kn ]\n"},
                    WordCase{"FileSystemAnyTail", Word("fs\x01\x02"), kSlotFileSystem,
                             "[ reading fs\x01\x02 ]\n"},
                    WordCase{"OEMInfoAnyTail", Word("oem!"), kSlotOEMInfo, "[ reading oem! ]\n"},
                    WordCase{"BooNulMatchesNothing", Word("boo\0"), -1, ""},
                    WordCase{"CaseMatters", Word("BOOT"), -1, ""}),
    [](const testing::TestParamInfo<WordCase> &info) { return std::string(info.param.name); });

TEST(UpdatePackageReader, OEMInfoPayloadIsLoaded) {
  // The length is given because of the NUL inside: 4 bytes, the 9 of PROJECT_X, the NUL and 4 more
  // make 18. Without it the string would end after 13.
  const std::string payload("\x01\x02\x03\x04PROJECT_X\0tail", 18);
  const Scan scan = ScanBytes(
      Pkg(0, {Head(Word("oem\0"), 3, payload.size()) + payload, Rec(Word("kn\0\0"), 4, 2)}));
  // 64 is the file header of 40 bytes and two record headers of 12, so with the 18 payload bytes
  // kn's offset is 82.
  ExpectEntries(*scan.reader, {{kSlotOEMInfo, 3, int(payload.size()), 52},
                               {kSlotKernel, 4, 2, 64 + int(payload.size())}});
  ASSERT_NE(scan.reader->GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(scan.reader->GetOEMInfoData(), payload.size()), payload);
}

TEST(UpdatePackageReader, OEMInfoOfSizeZeroIsAnEmptyArray) {
  const Scan scan = ScanBytes(Pkg(0, {Rec(Word("oem\0"), 1, 0)}));
  EXPECT_EQ(scan.reader->GetOEMInfoSize(), 0);
  // A record was read, even if it holds nothing, so the pointer is not null. Null is what the
  // other tests expect when no payload was loaded.
  EXPECT_NE(scan.reader->GetOEMInfoData(), nullptr);
}

TEST(UpdatePackageReader, SecondOEMInfoReplacesTheFirst) {
  const Scan scan = ScanBytes(
      Pkg(0, {Head(Word("oem\0"), 1, 5) + "first", Head(Word("oem\0"), 2, 6) + "second"}));
  // The second payload is one byte longer than the first, so the array has to follow the new
  // record's size.
  EXPECT_EQ(scan.reader->GetOEMInfoVersion(), 2);
  ASSERT_NE(scan.reader->GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(scan.reader->GetOEMInfoData(), 6), "second");
}

TEST(UpdatePackageReader, OEMInfoCutShortIsZeroBeyondTheFile) {
  const Scan scan = ScanBytes(Pkg(0, {Head(Word("oem\0"), 1, 100) + "abc"}));
  // The size stays what the record claims although the file holds 3 bytes of it. The array has the
  // full 100 bytes, and the 97 that could not be read must be zero, so that a caller going by the
  // size finds defined contents.
  EXPECT_EQ(scan.reader->GetOEMInfoSize(), 100);
  ASSERT_NE(scan.reader->GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(scan.reader->GetOEMInfoData(), 100), "abc" + std::string(97, '\0'));
}

// The OEMInfo region holds 1 KiB: a larger payload is not held, and the
// records after it are still found where they are.
TEST(UpdatePackageReader, OEMInfoLargerThanItsRegionIsNotLoaded) {
  const int region = static_cast<int>(kModules[kSlotOEMInfo].regionLength);
  // The limit itself is still allowed: a payload as long as the region is loaded, and one byte
  // more is not.
  const Scan fits = ScanBytes(Pkg(0, {Rec(Word("oem\0"), 1, region)}));
  EXPECT_NE(fits.reader->GetOEMInfoData(), nullptr);

  // The small first record is loaded before the large one is met, so the null pointer at the end
  // shows that its data is dropped and not left beside version 2. Its payload ends at 62, which
  // puts the second payload at 74 and that of kn at 74 + 1025 + 12 = 1111.
  const Scan scan = ScanBytes(Pkg(0, {Rec(Word("oem\0"), 1, 10), Rec(Word("oem\0"), 2, region + 1),
                                      Rec(Word("kn\0\0"), 3, 4)}));
  ExpectEntries(*scan.reader,
                {{kSlotOEMInfo, 2, region + 1, 74}, {kSlotKernel, 3, 4, 74 + region + 1 + 12}});
  EXPECT_EQ(scan.reader->GetOEMInfoData(), nullptr);
  const std::string block = "[ reading oem ]\noem info too large, not loaded\nversion = 2\n";
  EXPECT_NE(scan.log.find(block), std::string::npos) << scan.log;
}

// A negative size would seek backwards and could scan for ever.
TEST(UpdatePackageReader, NegativeSizeEndsTheScanAtThatRecord) {
  // The payload of kn would start at 68, and 68 - 28 = 40 is the tag of boot again, so following
  // the size would go round the same two records. The entry still keeps the size as read, and fs
  // is not reached.
  const Scan scan = ScanBytes(
      Pkg(0, {Rec(Word("boot"), 1, 4), Head(Word("kn\0\0"), 2, -28), Rec(Word("fs\0\0"), 3, 4)}));
  ExpectEntries(*scan.reader, {{kSlotBoot, 1, 4, 52}, {kSlotKernel, 2, -28, 68}});
  EXPECT_EQ(scan.log.substr(scan.log.find("[ reading kn ]")),
            "[ reading kn ]\nversion = 2\nsize = -28\noffset = 68\n\n\n...read end...\n");
}

TEST(UpdatePackageReader, NegativeOEMInfoSizeLeavesNoData) {
  // The second record brings no data of its own, yet what the first one loaded must go as well.
  const Scan scan =
      ScanBytes(Pkg(0, {Head(Word("oem\0"), 1, 2) + "ab", Head(Word("oem\0"), 2, -1)}));
  EXPECT_EQ(scan.reader->GetOEMInfoSize(), -1);
  EXPECT_EQ(scan.reader->GetOEMInfoData(), nullptr);
}

// Either would put the first record before the header or beyond 2 GiB.
TEST(UpdatePackageReader, ExtraLengthOutOfRangeYieldsNoRecords) {
  // -1 and -40 would put the first record at 39 and at 0. With INT32_MAX - 51 its payload would
  // start at 40 + 12 + INT32_MAX - 51 = INT32_MAX + 1, one more than a signed 32-bit offset can
  // hold.
  for (int32_t extra : {-1, -40, INT32_MIN, INT32_MAX - 51, INT32_MAX}) {
    std::string bytes = Pkg(0, {Rec(Word("boot"), 1, 4), Rec(Word("boot"), 1, 4)});
    // Patched in afterwards, since Pkg would append as many filler bytes as the length says. The
    // records stay at 40, so a reader that took a bad length for 0 would log them.
    bytes.replace(36, 4, Le32(extra));
    const Scan scan = ScanBytes(bytes);
    ExpectEntries(*scan.reader, {});
    EXPECT_EQ(scan.log, "...read end...\n") << extra;
  }
}

// The next record could not be addressed with a signed 32-bit offset.
TEST(UpdatePackageReader, RecordReachingThe32BitLimitEndsTheScan) {
  // The payload would end at 52 + INT32_MAX. The record's own offset fits, so it is entered; just
  // the step to the next one is given up.
  const Scan scan = ScanBytes(Pkg(0, {Head(Word("fs\0\0"), 1, INT32_MAX)}));
  ExpectEntries(*scan.reader, {{kSlotFileSystem, 1, INT32_MAX, 52}});
  const std::string end = "offset = 52\n\n\n...read end...\n";
  // With a shorter log the unsigned subtraction below would wrap around and substr would throw.
  ASSERT_GE(scan.log.size(), end.size());
  EXPECT_EQ(scan.log.substr(scan.log.size() - end.size()), end);
}

// What the scan read after the last whole record, when fewer bytes than a
// record's header are left: where they start and what they are.
struct TailCase {
  const char *name;
  std::string after;  // after a whole "boot" record of 8 bytes at 40..59
  // File offset of the first kept byte, compared just when there is a tail.
  int64_t at;
  std::string kept;  // "" : no tail
};
void PrintTo(const TailCase &c, std::ostream *os) { *os << c.name; }

class ScanTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(ScanTail, HoldsTheBytesAfterTheLastWholeRecord) {
  const TailCase &c = GetParam();
  const Scan scan = ScanBytes(Pkg(0, {Rec(Word("boot"), 1, 8)}) + c.after);
  // The tail is raw bytes that may include NULs, as in ZeroPadding, so its length must come from
  // tail.bytes.
  const Reader::Tail &tail = scan.reader->GetTail();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(tail.data), tail.bytes), c.kept);
  if (!c.kept.empty()) {
    EXPECT_EQ(tail.at, c.at);
  }
  EXPECT_EQ(scan.reader->GetBootSize(), 8) << "the whole record before it stays";
}

// The bytes under test start at 40 + 12 + 8 = 60. Eleven bytes are the longest tail here, one less
// than a record's header. In AfterAnotherRecord the logo record takes 12 + 5 bytes more, so its
// tail begins at 77.
INSTANTIATE_TEST_SUITE_P(
    Ends, ScanTail,
    ::testing::Values(TailCase{"AtARecordsEnd", "", 60, ""},
                      TailCase{"ThreeBytes", "kn\x01", 60, "kn\x01"},
                      // A matched tag whose version and size the file cuts short.
                      TailCase{"TagOfAHeader", Word("fs\0\0"), 60, Word("fs\0\0")},
                      TailCase{"TagAndVersion", Word("fs\0\0") + Le32(7), 60,
                               Word("fs\0\0") + Le32(7)},
                      TailCase{"UnmatchedWords", Word("boo\0") + "xyz", 60, Word("boo\0") + "xyz"},
                      TailCase{"ZeroPadding", std::string(11, '\0'), 60, std::string(11, '\0')},
                      // Twelve bytes are a whole header: the record of size 0 is the last.
                      TailCase{"AWholeHeader", Head(Word("logo"), 2, 0), 72, ""},
                      TailCase{"TwelveUnmatchedBytes", std::string(12, 'x'), 60, ""},
                      // A whole header then a stub: the tail starts behind the new record.
                      TailCase{"AfterAnotherRecord", Rec(Word("logo"), 2, 5) + "fs", 77, "fs"}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return info.param.name; });

}  // namespace

// A compressed package holds no module for a reader that knows no manifest:
// its records carry tags no module matches and end the extra bytes it skips,
// even when the frames' bytes hold tag words at every alignment.
TEST(UpdatePackageReader, FindsNoModuleInACompressedPackage) {
  std::string noisy(3 << 20, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < noisy.size(); ++i) {
    // The fixed start value gives the same bytes on each run. The top byte is taken because the
    // low bits of such a generator repeat after a few steps. Noise of this kind hardly shrinks, so
    // the frames stay large.
    x = x * 1103515245u + 12345u;
    noisy[i] = static_cast<char>(x >> 24);
    if (i % 64 == (i / 64) % 4) noisy.replace(i, 2, "fs");
  }
  std::vector<TestRecord> records;
  // Each module gets a record under its plain tag, so a reader that recognised the compressed
  // records would fill each slot and load OEM info too.
  for (const ModuleInfo &m : kModules) {
    records.push_back({m.tag, 7, m.slot == kSlotFileSystem ? noisy : std::string(100, 'k')});
  }
  const Scan scan = ScanBytes(BuildCompressedPackage(records));
  ExpectEntries(*scan.reader, {});
  EXPECT_EQ(scan.reader->GetOEMInfoData(), nullptr);
  EXPECT_EQ(scan.log, "...read end...\n");
}
