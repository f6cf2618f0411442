/*
 * Runs the partition tool on a simulated block device and checks its output, the bytes it leaves
 * in sector 0 and the events the device logged. The layout tests write a table for several sector
 * counts and compare it with what sfdisk and the simulated kernel read back. The read tests
 * compare the text dump of a written table, of an empty one and of a file too short to hold one.
 * The option tests go through a table of command lines, each with its expected messages and one of
 * three outcomes: table written, zero table dumped, or nothing done.
 */
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/partition/partition_test_util.h"

namespace {

using partition_test::Output;
using partition_test::Partition;
using partition_test::RunTool;

// The whole standard output of a successful write; the option tests append it to the messages
// printed before.
const char kSetLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";

// The tool is given the device name, while sfdisk and the fingerprint work on the image itself and
// so need the host path from Image.
class MbrToolTest : public SimDeviceTest {
 protected:
  std::string Image() { return HostPath("/dev/mmcblk0"); }
  std::string Sector0() { return ReadImage(0, 512); }
};

// ---- the layout, as util-linux reads it ----

struct LayoutCase {
  // Serves as the device size, the -s argument and the test name suffix, so no two cases may share
  // a count.
  uint32_t sectors;
  Partition parts[4];
  const char *windows;  // what the simulated kernel found on re-reading
};

// A cylinder is 32 heads of 32 sectors, so 1024 sectors. The first partition starts at 32 and ends
// 1200 cylinders below the whole-cylinder count: 2097152 is 2048 cylinders, and 848 * 1024 =
// 868352. The others follow without gaps, with 800, 100 and 100 cylinders, which leaves 200 free
// at the end. The 1000 extra sectors of the third case are less than a cylinder and change
// nothing.
const LayoutCase kLayouts[] = {
    {2097152,
     {{32, 868320, "83", false},
      {868352, 819200, "83", false},
      {1687552, 102400, "83", false},
      {1789952, 102400, "83", false}},
     "1 32 868320\n2 868352 819200\n3 1687552 102400\n4 1789952 102400\n"},
    {7744512,
     {{32, 6515680, "83", false},
      {6515712, 819200, "83", false},
      {7334912, 102400, "83", false},
      {7437312, 102400, "83", false}},
     "1 32 6515680\n2 6515712 819200\n3 7334912 102400\n4 7437312 102400\n"},
    // Not a whole number of cylinders: the table of the multiple below.
    {2097152 + 1000,
     {{32, 868320, "83", false},
      {868352, 819200, "83", false},
      {1687552, 102400, "83", false},
      {1789952, 102400, "83", false}},
     "1 32 868320\n2 868352 819200\n3 1687552 102400\n4 1789952 102400\n"},
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.sectors << " sectors"; }

class MbrLayoutTest : public MbrToolTest, public testing::WithParamInterface<LayoutCase> {
 protected:
  // Gives the simulated device the same number of sectors as the tool is told.
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = GetParam().sectors;
    return o;
  }
};

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // The byte must be unsigned: as a negative char, 0xE0 shifted right would give a negative index
  // into kDigits.
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

TEST_P(MbrLayoutTest, WritesFourPartitionsThatSfdiskReads) {
  const LayoutCase &c = GetParam();
  // Old boot code and an old table must not survive; the sector after must.
  WriteImage(0, std::string(512, '\xEE'));
  WriteImage(512, "next sector");

  const Output o = RunTool({"-w", "-f", "/dev/mmcblk0", "-s", std::to_string(c.sectors)});
  EXPECT_EQ(o.out, kSetLines);
  EXPECT_EQ(o.err, "");

  std::string dump;
  const std::vector<Partition> expected(c.parts, c.parts + 4);
  // On a mismatch the sfdisk text is printed too, since the parsed partitions alone may not show
  // why they differ.
  EXPECT_EQ(partition_test::SfdiskPartitions(Image(), &dump), expected) << dump;

  const std::string mbr = Sector0();
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_EQ(mbr.substr(0, 446), std::string(446, '\0'));
  EXPECT_EQ(Hex(mbr.substr(510)), "55 AA");
  // The CHS bytes are fixed whatever the size.
  EXPECT_EQ(Hex(mbr.substr(446, 8)), "00 01 01 00 83 1F E0 FF");
  // Each entry is 16 bytes, the first at 446. In a CHS triple the low six bits of the second byte
  // are the sector and its top two bits extend the cylinder: C1 E8 is sector 1, cylinder 3 * 256 +
  // 232 = 1000, and E0 FF is sector 32, cylinder 1023, the highest the field can hold.
  EXPECT_EQ(Hex(mbr.substr(462, 8)), "00 00 C1 E8 83 1F E0 FF");
  EXPECT_EQ(Hex(mbr.substr(478, 8)), "00 00 C1 FF 83 1F E0 FF");
  EXPECT_EQ(Hex(mbr.substr(494, 8)), "00 1F E0 FF 83 1F E0 FF");
  EXPECT_EQ(ReadImage(512, 11), "next sector");

  // Flushed, then the kernel asked to re-read, and it found the new windows.
  EXPECT_EQ(LogLines("events"), (std::vector<std::string>{"sync", "blkrrpart 0"}));
  // One line per partition with number, start and length, so the kernel's view has to agree with
  // the table sfdisk read.
  EXPECT_EQ(ReadFile("/devsim/partitions"), c.windows);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MbrLayoutTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase> &info) {
                           return "Sectors" + std::to_string(info.param.sectors);
                         });

TEST_F(MbrToolTest, SecondWriteWithTheSameSizeChangesNothing) {
  const std::vector<std::string> args = {"-w", "-f", "/dev/mmcblk0", "-s", "2097152"};
  const Output first = RunTool(args);
  const std::string after1 = partition_test::ImageFingerprint(Image());
  const Output second = RunTool(args);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(partition_test::ImageFingerprint(Image()), after1);
  // Guards the comparison above, since two empty fingerprints would be equal as well.
  ASSERT_NE(after1, "");
}

TEST_F(MbrToolTest, MinusOneIsTheLargestCount) {
  // 4294967295 sectors: P = 4193103, and the sector fields come close to 2^32.
  EXPECT_EQ(RunTool({"-w", "-f", "/dev/mmcblk0", "-s", "-1"}).out, kSetLines);
  const std::string table = ReadImage(446, 64);
  // Reads a little-endian field of the 64-byte table. Each byte is made unsigned before it is
  // shifted, so values of 0x80 and above neither sign-extend nor overflow a signed int.
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(table[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(table[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(table[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(table[at + 3])) << 24;
  };
  // P is the cylinder where the first partition ends: 4294967295 / 1024 = 4194303 whole cylinders,
  // less 1200. P * 1024 = 4293737472 is the second start, and 32 less is the first length. The
  // last partition ends at 4294761472, still below 2^32.
  const uint32_t expected[4][2] = {
      {32, 4293737440u}, {4293737472u, 819200}, {4294556672u, 102400}, {4294659072u, 102400}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(le32(16 * k + 8), expected[k][0]) << "dpt" << k + 1;
    EXPECT_EQ(le32(16 * k + 12), expected[k][1]) << "dpt" << k + 1;
  }
  // The dump prints the sector fields as signed numbers.
  const std::string dump = RunTool({"-r", "-f", "/dev/mmcblk0", "-s", "-1"}).out;
  // The stored bits are the same, only printed as signed: 4293737440 - 4294967296 = -1229856.
  EXPECT_NE(dump.find("dpt1: sectors_in_part:-1229856\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("dpt2: sectors_preceding_part:-1229824\n"), std::string::npos) << dump;
}

// ---- read mode ----

const char kDump7744512[] =
    "dpt1: active_partition:0\n"
    "dpt1: start_head:1\n"
    "dpt1: start_sector:1\n"
    "dpt1: start_cylinder:0\n"
    "dpt1: part_type_indicator:131\n"
    "dpt1: end_head:31\n"
    "dpt1: end_sector:32\n"
    "dpt1: end_cylinder:1023\n"
    "dpt1: sectors_preceding_part:32\n"
    "dpt1: sectors_in_part:6515680\n"
    "\n"
    "*********************************************************\n"
    "dpt2: active_partition:0\n"
    "dpt2: start_head:0\n"
    "dpt2: start_sector:1\n"
    "dpt2: start_cylinder:1000\n"
    "dpt2: part_type_indicator:131\n"
    "dpt2: end_head:31\n"
    "dpt2: end_sector:32\n"
    "dpt2: end_cylinder:1023\n"
    "dpt2: sectors_preceding_part:6515712\n"
    "dpt2: sectors_in_part:819200\n"
    "\n"
    "*********************************************************\n"
    "dpt3: active_partition:0\n"
    "dpt3: start_head:0\n"
    "dpt3: start_sector:1\n"
    "dpt3: start_cylinder:1023\n"
    "dpt3: part_type_indicator:131\n"
    "dpt3: end_head:31\n"
    "dpt3: end_sector:32\n"
    "dpt3: end_cylinder:1023\n"
    "dpt3: sectors_preceding_part:7334912\n"
    "dpt3: sectors_in_part:102400\n"
    "\n"
    "*********************************************************\n"
    "dpt4: active_partition:0\n"
    "dpt4: start_head:31\n"
    "dpt4: start_sector:32\n"
    "dpt4: start_cylinder:1023\n"
    "dpt4: part_type_indicator:131\n"
    "dpt4: end_head:31\n"
    "dpt4: end_sector:32\n"
    "dpt4: end_cylinder:1023\n"
    "dpt4: sectors_preceding_part:7437312\n"
    "dpt4: sectors_in_part:102400\n";

TEST_F(MbrToolTest, ReadModeDumpsATableWrittenBefore) {
  devsim::DeviceOptions o;
  o.sectors = 7744512;
  // Replaces the fixture's default device with one of the size written below.
  Recreate(o);
  RunTool({"-w", "-f", "/dev/mmcblk0", "-s", "7744512"});
  const std::string before = Sector0();

  const Output o1 = RunTool({"-r", "-f", "/dev/mmcblk0", "-s", "7744512"});
  // The dump shows unpacked values in decimal: type 0x83 appears as 131, and the second entry's
  // start as sector 1, cylinder 1000.
  EXPECT_EQ(o1.out, kDump7744512);
  // Each call parses its own arguments, also the second in a process.
  EXPECT_EQ(RunTool({"--read=x", "--file=/dev/mmcblk0", "--size=7744512"}).out, kDump7744512);
  // Neither of the two reads may change the sector.
  EXPECT_EQ(Sector0(), before);
}

// The dump of an all-zero sector 0, as on a fresh device.
std::string ZeroDump() {
  static const char *const kFields[] = {
      "active_partition",       "start_head",     "start_sector", "start_cylinder",
      "part_type_indicator",    "end_head",       "end_sector",   "end_cylinder",
      "sectors_preceding_part", "sectors_in_part"};
  std::string s;
  for (int k = 1; k <= 4; ++k) {
    for (const char *f : kFields) s += "dpt" + std::to_string(k) + ": " + f + ":0\n";
    // The separator stands between entries only, so it appears three times and not after the
    // fourth.
    if (k < 4) s += "\n*********************************************************\n";
  }
  return s;
}

TEST_F(MbrToolTest, ReadModeDumpsWhatAShortReadLeaves) {
  // A file of 100 bytes: the entries lie beyond them and are dumped as zero.
  WriteFile("/mnt/updatesd/short", std::string(100, '\x7F'));
  // The size passed is large enough for the size test and is not compared with the file's real
  // length. Had the 0x7F bytes reached the table area, the dump would show nonzero fields.
  EXPECT_EQ(RunTool({"-r", "-f", "/mnt/updatesd/short", "-s", "2097152"}).out, ZeroDump());
}

// ---- options, the size test and the device path ----

enum class Then { kNothing, kWrite, kDump };

// One command line and all it should cause. The expected standard output is `before` followed by
// the text that belongs to `then`.
struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  // A std::string because one case expects a zero byte in the middle of the output.
  std::string before;      // standard output before the tool's main work
  Then then;               // the table written, the zero table dumped, or neither
  const char *diagnostic;  // in the parser's standard error, or ""
};

// This and kOk must stay above kOptionCases: they are built at run time, in order of definition,
// and the table copies them.
const std::string kDev = "/dev/mmcblk0";
// An array rather than a pointer, so that sizeof counts past the zero byte inside; the table
// subtracts one for the terminator.
const char kNoOptionChar[] = "¿¿¿¿¿¿¿ ' \0 '!\n";
// The smallest accepted count: 2097152 sectors of 512 bytes are 1 GiB, and one sector fewer is
// refused.
const std::string kOk = "2097152";

// A bad option prints its line and parsing goes on, so what happens next depends on the remaining
// arguments. "-12" is two digit options and gives two error lines before the size of 1 is refused.
// When -s lacks its argument, the size stays unset and fails the size test. When a final --write
// lacks its argument, the mode is not changed, so the tool reads and dumps.
const OptionCase kOptionCases[] = {
    {"SizeOneBelowOneGiB",
     {"-w", "-f", kDev, "-s", "2097151"},
     "sd size is error\n",
     Then::kNothing,
     ""},
    {"SizeOfOneGiB", {"-w", "-f", kDev, "-s", kOk}, "", Then::kWrite, ""},
    // Refused before the path is even tried.
    {"SizeTestComesBeforeOpen",
     {"-w", "-f", "/dev/none", "-s", "2097151"},
     "sd size is error\n",
     Then::kNothing,
     ""},
    {"ReadWithoutSize", {"-r", "-f", kDev}, "sd size is error\n", Then::kNothing, ""},
    {"SizeNotANumber", {"-w", "-f", kDev, "-s", "big"}, "sd size is error\n", Then::kNothing, ""},
    {"SizeLeadingDigits", {"-w", "-f", kDev, "-s", "2097152sectors"}, "", Then::kWrite, ""},
    {"PathThatDoesNotOpen",
     {"-w", "-f", "/dev/none", "-s", kOk},
     "open out file(/dev/none) is error.\n",
     Then::kNothing,
     ""},
    {"NoPath", {"-w", "-s", kOk}, "open out file() is error.\n", Then::kNothing, ""},
    {"NoModeMeansRead", {"-f", kDev, "-s", kOk}, "", Then::kDump, ""},
    {"LastModeWins", {"-w", "-r", "-f", kDev, "-s", kOk}, "", Then::kDump, ""},
    {"LastModeWinsWrite", {"-r", "-f", kDev, "-w", "-s", kOk}, "", Then::kWrite, ""},
    {"LastPathAndSizeWin",
     {"-f", "/dev/none", "-s", "1", "-w", "-f", kDev, "-s", kOk},
     "",
     Then::kWrite,
     ""},
    {"DptHasNoEffect", {"-d", "--dpt=7", "-w", "-f", kDev, "-s", kOk}, "", Then::kWrite, ""},
    {"LongFormsWithEquals",
     {"--write=1", "--file=/dev/mmcblk0", "--size=2097152"},
     "",
     Then::kWrite,
     ""},
    {"LongFormsWithoutEquals",
     {"--write", "1", "--file", kDev, "--size", kOk},
     "",
     Then::kWrite,
     ""},
    // "-f" becomes the ignored argument of --write; the path stays unset.
    {"LongWriteSwallowsNextArgument",
     {"--write", "-f", kDev, "-s", kOk},
     "open out file() is error.\n",
     Then::kNothing,
     ""},
    {"LongWriteLastLacksArgument",
     {"-f", kDev, "-s", kOk, "--write"},
     "¿¿¿¿¿¿¿ ' w '!\n",
     Then::kDump,
     "requires an argument"},
    {"DigitOption", {"-0", "-w", "-f", kDev, "-s", kOk}, "error, on opt\n", Then::kWrite, ""},
    {"DigitCluster",
     {"-12", "-s", "1"},
     "error, on opt\nerror, on opt\nsd size is error\n",
     Then::kNothing,
     ""},
    {"UnknownOption",
     {"-x", "-w", "-f", kDev, "-s", kOk},
     "¿¿¿¿¿¿¿ ' x '!\n",
     Then::kWrite,
     "invalid option -- 'x'"},
    {"SizeLacksArgument",
     {"-w", "-f", kDev, "-s"},
     "¿¿¿¿¿¿¿ ' s '!\nsd size is error\n",
     Then::kNothing,
     "requires an argument"},
    // An unknown long option has no option character: the byte is zero.
    {"UnknownLongOption",
     {"--bogus", "-w", "-f", kDev, "-s", kOk},
     std::string(kNoOptionChar, sizeof kNoOptionChar - 1),
     Then::kWrite,
     "unrecognized option"},
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

// The zero dumps and the untouched-sector checks rely on each case starting with an all-zero
// sector 0.
class MbrOptionTest : public MbrToolTest, public testing::WithParamInterface<OptionCase> {};

TEST_P(MbrOptionTest, Acts) {
  const OptionCase &c = GetParam();
  const Output o = RunTool(c.args);
  // Then::kNothing adds no text: the message in `before` is the complete output of a refused run.
  const std::string after = c.then == Then::kWrite  ? kSetLines
                            : c.then == Then::kDump ? ZeroDump()
                                                    : "";
  EXPECT_EQ(o.out, c.before + after);
  // Only part of the parser's message is matched, but where none is expected standard error must
  // be completely empty.
  if (c.diagnostic[0] != '\0') {
    EXPECT_NE(o.err.find(c.diagnostic), std::string::npos) << o.err;
  } else {
    EXPECT_EQ(o.err, "");
  }
  const std::string mbr = Sector0();
  if (c.then == Then::kWrite) {
    // Start and length of the first entry, at 446 + 8, little-endian: 0x20 = 32 and 0x000D3FE0 =
    // 868320.
    EXPECT_EQ(Hex(mbr.substr(454, 8)), "20 00 00 00 E0 3F 0D 00");  // 32, 868320
    EXPECT_EQ(LogLines("events"), (std::vector<std::string>{"sync", "blkrrpart 0"}));
  } else {
    // Dumping and refusing both leave the sector as it was, and neither flushes the device nor
    // asks for a re-read.
    EXPECT_EQ(mbr, std::string(512, '\0'));
    EXPECT_EQ(LogLines("events"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Options, MbrOptionTest, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(MbrToolTest, PathMustFitItsBuffer) {
  // Two paths of 255 and 256 characters, both naming existing files.
  const std::string dir = "/mnt/updatesd/" + std::string(120, 'd') + "/";
  // The directory part is 14 + 120 + 1 = 135 characters, leaving 120 for this file name and 121
  // for the other. A single name of the full length could exceed the usual file system limit of
  // 255 bytes per component.
  const std::string fits = dir + std::string(255 - dir.size(), 'f');
  const std::string tooLong = dir + std::string(256 - dir.size(), 'g');
  ASSERT_EQ(fits.size(), 255u);
  ASSERT_EQ(tooLong.size(), 256u);
  WriteFile(fits, std::string(512, '\0'));
  WriteFile(tooLong, std::string(512, '\0'));

  EXPECT_EQ(RunTool({"-r", "-s", kOk, "-f", fits}).out, ZeroDump());
  // The file exists, so the refusal comes from the path's length: 256 characters and a terminator
  // need 257 bytes, while 255 characters need 256.
  EXPECT_EQ(RunTool({"-w", "-s", kOk, "-f", tooLong}).out,
            "open out file(" + tooLong + ") is error.\n");
  // Shows that no table was written to the file despite write mode.
  EXPECT_EQ(ReadFile(tooLong), std::string(512, '\0'));
}

}  // namespace
