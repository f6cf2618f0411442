// updpkg run as a program: what it writes is checked byte for byte and read
// back with the product's reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "package/update_package.h"
#include "storage/modules.h"

namespace {

std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

class Updpkg : public testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/updpkg_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  void Write(const std::string &name, const std::string &bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0;
  }

  // Runs updpkg in the test's directory; arguments are plain words.
  Result Run(const std::string &args) const {
    const std::string command =
        "cd '" + dir_ + "' && '" UPDPKG_PATH "' " + args + " >.stdout 2>.stderr";
    const int raw = std::system(command.c_str());
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(".stdout"), Read(".stderr")};
    return r;
  }

  std::string dir_;
};

// Distinct bytes per module, so that a payload from the wrong place shows.
std::string Payload(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) >> 1);
  return bytes;
}

TEST_F(Updpkg, CreateListExtractGiveBackTheInput) {
  struct Module {
    const char *tag;
    size_t size;
    int version;
  };
  // Every tag, one twice, one empty payload, a negative version.
  const std::vector<Module> modules = {{"boot", 1000, 1}, {"hard", 0, 2},  {"oem", 68, 3},
                                       {"rckn", 513, -4}, {"rcfs", 7, 5},  {"kn", 2000, 6},
                                       {"logo", 30, 7},   {"fs", 3000, 8}, {"logo", 40, 9}};
  std::string args = "create pkg --extra 7 --header hdr";
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string file = "in" + std::to_string(i);
    Write(file, Payload(modules[i].size, static_cast<int>(i)));
    args +=
        " " + std::string(modules[i].tag) + "=" + file + ":" + std::to_string(modules[i].version);
  }
  Write("hdr", "HEADER");
  const Result created = Run(args);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");

  // The bytes: header data, extraLength, zero extra bytes, records in order.
  std::string want = "HEADER" + std::string(30, '\0') + Le32(7) + std::string(7, '\0');
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string word = std::string(modules[i].tag) + std::string(4, '\0');
    want += word.substr(0, 4) + Le32(modules[i].version) + Le32(modules[i].size) +
            Payload(modules[i].size, static_cast<int>(i));
  }
  ASSERT_EQ(Read("pkg"), want);

  // The product's reader finds the logo record that comes last.
  FILE *pkg = fopen(Path("pkg").c_str(), "rb");
  ASSERT_NE(pkg, nullptr);
  UpdatePackageInfoGetter reader;
  fflush(stdout);
  testing::internal::CaptureStdout();
  reader.Init(pkg);
  testing::internal::GetCapturedStdout();
  fclose(pkg);
  EXPECT_EQ(reader.GetBootOffset(), 59);
  EXPECT_EQ(reader.GetLogoVersion(), 9);
  EXPECT_EQ(reader.GetLogoOffset(), static_cast<int>(want.size()) - 40);
  ASSERT_NE(reader.GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(reader.GetOEMInfoData(), 68), Payload(68, 2));

  const Result listed = Run("list pkg");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("9 records"), std::string::npos) << listed.out;
  EXPECT_NE(
      listed.out.find("  1  boot     Boot                    1        1000          59  fits"),
      std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("no, #9 wins"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("warning"), std::string::npos) << listed.out;

  for (size_t i = 0; i < modules.size(); ++i) {
    if (i == 6) continue;  // the first logo record, which the reader passes over
    const Result got = Run(std::string("extract pkg ") + modules[i].tag + " out");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(Read("out"), Payload(modules[i].size, static_cast<int>(i))) << modules[i].tag;
  }
}

struct WarningCase {
  const char *name;
  std::string records;  // after a header with extraLength 0
  const char *warning;
};

void PrintTo(const WarningCase &c, std::ostream *os) { *os << c.name; }

class UpdpkgList : public Updpkg, public testing::WithParamInterface<WarningCase> {};

TEST_P(UpdpkgList, Warns) {
  Write("pkg", std::string(36, '\0') + Le32(0) + GetParam().records);
  const Result r = Run("list pkg");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("warning: ") + GetParam().warning), std::string::npos) << r.out;
}

std::string Head(const char (&word)[5], int32_t version, int32_t size) {
  return std::string(word, 4) + Le32(version) + Le32(size);
}

INSTANTIATE_TEST_SUITE_P(
    Updpkg, UpdpkgList,
    testing::Values(
        WarningCase{"PastTheEnd", Head("kn\0\0", 1, 100) + "abc",
                    "#1 kn: the record runs past the end of the file (3 of 100 payload bytes"},
        WarningCase{"LongerThanItsRegion", Head("oem\0", 1, 1025) + std::string(1025, 'x'),
                    "#1 oem: 1025 bytes do not fit the OEMInfo region of 1024 bytes"},
        WarningCase{"UnmatchedWords", "JUNKjunk" + Head("boot", 1, 0),
                    "8 bytes at offset 40 match no tag"},
        WarningCase{"OffsetShiftedByUnmatchedWords", "JUNK" + Head("boot", 1, 0),
                    "#1 boot: the reader notes its payload at 52, but it lies at 56"},
        WarningCase{"NegativeSize", Head("logo", 1, -2) + Head("boot", 1, 0),
                    "#1 logo: negative size -2: the reader stops here"}),
    [](const testing::TestParamInfo<WarningCase> &info) { return std::string(info.param.name); });

// A file system has no fixed region: no length is too long for it.
TEST_F(Updpkg, ListHasNoRegionForTheFileSystem) {
  Write("pkg", std::string(36, '\0') + Le32(0) + Head("fs\0\0", 1, 0x7000000));
  const Result r = Run("list pkg");
  EXPECT_EQ(r.out.find("do not fit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("runs past the end"), std::string::npos) << r.out;
}

struct ErrorCase {
  const char *name;
  const char *args;
  const char *message;  // the start of the one line on standard error
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class UpdpkgError : public Updpkg, public testing::WithParamInterface<ErrorCase> {};

// A failure is one line on standard error and leaves no output behind, and
// an OUT that was there before is left as it was.
TEST_P(UpdpkgError, FailsCleanly) {
  Write("boot.bin", "BOOT");
  Write("long", std::string(37, 'h'));
  Write("cut.pkg", std::string(36, '\0') + Le32(0) + Head("kn\0\0", 1, 100) + "abc");
  Write("out", "before");
  const Result r = Run(GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind(std::string("updpkg: ") + GetParam().message, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Read("out"), "before");
  EXPECT_FALSE(Exists("out.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Updpkg, UpdpkgError,
    testing::Values(
        ErrorCase{"MissingInput", "create out boot=boot.bin:1 kn=none:2", "cannot open none"},
        ErrorCase{"UnknownTag", "create out knl=boot.bin:1", "knl=boot.bin:1: unknown tag"},
        ErrorCase{"BadVersion", "create out boot=boot.bin:v1", "boot=boot.bin:v1: version"},
        ErrorCase{"VersionOutOfRange", "create out boot=boot.bin:2147483648",
                  "boot=boot.bin:2147483648: version"},
        ErrorCase{"HeaderTooLong", "create out --header long boot=boot.bin:1",
                  "header long is longer than 36 bytes"},
        ErrorCase{"NegativeExtra", "create out --extra -1 boot=boot.bin:1", "--extra -1"},
        ErrorCase{"NoSuchRecord", "extract cut.pkg boot out", "cut.pkg has no boot record"},
        ErrorCase{"PayloadCutShort", "extract cut.pkg kn out",
                  "the kn payload runs past the end of cut.pkg (3 of 100 bytes)"},
        ErrorCase{"MissingPackage", "extract none.pkg kn out", "cannot open none.pkg"},
        ErrorCase{"UnknownCommand", "make out", "unknown command make"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

}  // namespace
