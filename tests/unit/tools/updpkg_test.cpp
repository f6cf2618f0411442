// updpkg run as a program: what it writes is checked byte for byte and read
// back with the product's reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "build_version.h"
#include "package/update_package.h"
#include "storage/modules.h"
#include "tests/unit/common/test_bytes.h"
#include "tests/unit/tools/updpkg_fixture.h"

namespace {

using Result = UpdpkgResult;

class Updpkg : public UpdpkgFixture {
 protected:
  Updpkg() : UpdpkgFixture(UPDPKG_PATH, "updpkg_test") {}

  bool Exists(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0;
  }
};

// Distinct bytes per module, so that a payload from the wrong place shows.
// An OEM info payload names its project at byte 4, ended by a NUL.
std::string Payload(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) >> 1);
  if (size == 68) bytes.replace(4, 10, std::string("Velmora-6\0", 10));
  return bytes;
}

TEST_F(Updpkg, CreateListExtractGiveBackTheInput) {
  struct Module {
    const char *tag;
    size_t size;
    int version;
  };
  // Every tag, one twice (so --force), one empty payload, a negative version;
  // the OEM info first, where create puts it anyway.
  const std::vector<Module> modules = {{"oem", 68, 3},    {"boot", 1000, 1}, {"hard", 0, 2},
                                       {"rckn", 513, -4}, {"rcfs", 7, 5},    {"kn", 2000, 6},
                                       {"logo", 30, 7},   {"fs", 3000, 8},   {"logo", 40, 9}};
  std::string args = "create pkg --extra 7 --header hdr --force --no-manifest";
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string file = "in" + std::to_string(i);
    Write(file, Payload(modules[i].size, static_cast<int>(i)));
    args +=
        " " + std::string(modules[i].tag) + "=" + file + ":" + std::to_string(modules[i].version);
  }
  Write("hdr", "HEADER");
  const Result created = Run(args);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err,
            "updpkg: warning: logo given twice: the updater would take only the last "
            "(written, --force)\n");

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
  EXPECT_EQ(reader.GetOEMInfoOffset(), 59);
  EXPECT_EQ(reader.GetBootOffset(), 139);
  EXPECT_EQ(reader.GetLogoVersion(), 9);
  EXPECT_EQ(reader.GetLogoOffset(), static_cast<int>(want.size()) - 40);
  ASSERT_NE(reader.GetOEMInfoData(), nullptr);
  EXPECT_EQ(std::string(reader.GetOEMInfoData(), 68), Payload(68, 0));

  const Result listed = Run("list pkg");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("9 records"), std::string::npos) << listed.out;
  EXPECT_NE(
      listed.out.find("  2  boot     Boot                    1        1000         139  fits"),
      std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("no, #9 wins"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("warning"), std::string::npos) << listed.out;

  for (size_t i = 0; i < modules.size(); ++i) {
    if (i == 6) continue;  // the first logo record, which the reader passes over
    const Result got = Run(std::string("extract --force pkg ") + modules[i].tag + " out");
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
  EXPECT_EQ(r.status, 3) << r.err;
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
        WarningCase{"UnmatchedWordBeforeARecord", "JUNK" + Head("boot", 1, 0),
                    "4 bytes at offset 40 match no tag"},
        WarningCase{"NegativeSize", Head("logo", 1, -2) + Head("boot", 1, 0),
                    "#1 logo: negative size -2: the reader stops here"},
        WarningCase{"HeaderCut", Head("kn\0\0", 1, 0).substr(0, 6),
                    "#1 kn: the record's header is cut: 6 of its 12 bytes are in the file"}),
    [](const testing::TestParamInfo<WarningCase> &info) { return std::string(info.param.name); });

// A record whose header the file cuts reads as cut, not as an empty
// payload that fits.
// A compressed package: list and check name each record's compressed and
// plain sizes and the ratio, extract gives back the plain payload.
TEST_F(Updpkg, CompressedPackageListsItsSizesAndExtractsPlain) {
  std::string fs;
  for (int i = 0; i < 3 * 1048576 + 17; ++i) fs += "fs kn oem\n"[i % 10];
  Write("fs.bin", fs);
  Write("kn.bin", std::string(5000, 'k'));
  ASSERT_EQ(Run("create --compress=3 pkg kn=kn.bin:2 fs=fs.bin:3").status, 0);
  EXPECT_LT(Read("pkg").size(), fs.size() / 10);
  const Result listed = Run("list --json pkg");
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  const nlohmann::json l = nlohmann::json::parse(listed.out);
  EXPECT_EQ(l["records"].size(), 0u);  // the reader's scan finds none
  const nlohmann::json &c = l["manifest"]["compressed"];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["module"], "FileSystem");
  EXPECT_EQ(c[1]["bytes"], fs.size());
  EXPECT_LT(c[1]["compressedBytes"].get<int64_t>(), static_cast<int64_t>(fs.size()) / 10);
  EXPECT_NEAR(c[1]["ratio"].get<double>(),
              c[1]["compressedBytes"].get<double>() / static_cast<double>(fs.size()), 1e-9);
  const Result checked = Run("check pkg");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("compressed Kernel version 2: "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find(" of 5000 bytes (0.0"), std::string::npos) << checked.out;
  ASSERT_EQ(Run("extract pkg fs out").status, 0);
  EXPECT_TRUE(Read("out") == fs);
}

TEST_F(Updpkg, ListShowsARecordWhoseHeaderIsCut) {
  Write("pkg",
        std::string(36, '\0') + Le32(0) + Head("boot", 1, 0) + Head("kn\0\0", 1, 9).substr(0, 7));
  const Result r = Run("list --json pkg");
  EXPECT_EQ(r.status, 3);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_EQ(j["records"].size(), 2u) << r.out;
  EXPECT_EQ(j["records"][0]["region"], "fits");
  EXPECT_EQ(j["records"][1]["region"], "cut");
  const Result table = Run("list pkg");
  EXPECT_EQ(table.out.find("0 of 0 payload bytes"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  cut      "), std::string::npos) << table.out;
}

// Unmatched words before a record do not shift its payload: the reader
// notes where the payload lies.
TEST_F(Updpkg, ListShowsThePayloadWhereItLiesAfterUnmatchedWords) {
  Write("pkg", std::string(36, '\0') + Le32(0) + "JUNK" + Head("boot", 7, 2) + "bb" +
                   Head("kn\0\0", 8, 1) + "k");
  const Result r = Run("list pkg");
  ASSERT_EQ(r.status, 3) << r.out;  // it warns about the unmatched word
  EXPECT_NE(r.out.find("Boot                    7           2          56"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Kernel                  8           1          70"), std::string::npos)
      << r.out;
}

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
  Write("oem1025", std::string(1025, 'o'));
  Write("out", "before");
  const Result r = Run(GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind(GetParam().message, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Read("out"), "before");
  EXPECT_FALSE(Exists("out.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Updpkg, UpdpkgError,
    testing::Values(
        ErrorCase{"MissingInput", "create out boot=boot.bin:1 kn=none:2",
                  "updpkg: cannot open none"},
        ErrorCase{"UnknownTag", "create out knl=boot.bin:1", "updpkg: knl=boot.bin:1: unknown tag"},
        ErrorCase{"BadVersion", "create out boot=boot.bin:v1", "updpkg: boot=boot.bin:v1: version"},
        ErrorCase{"VersionOutOfRange", "create out boot=boot.bin:2147483648",
                  "updpkg: boot=boot.bin:2147483648: version"},
        ErrorCase{"HeaderTooLong", "create out --header long boot=boot.bin:1",
                  "updpkg: header long is longer than 36 bytes"},
        ErrorCase{"NegativeExtra", "create out --extra -1 boot=boot.bin:1",
                  "updpkg create: --extra -1: not a byte count"},
        ErrorCase{"CompressWithoutAManifest", "create out --no-manifest --compress boot=boot.bin:1",
                  "updpkg create: --compress needs the manifest and its block digests"},
        ErrorCase{"CompressLevelOutOfRange", "create out --compress=0 boot=boot.bin:1",
                  "updpkg create: --compress 0: a level from 1 to"},
        ErrorCase{"NoSuchRecord", "extract cut.pkg boot out", "updpkg: cut.pkg has no boot record"},
        ErrorCase{"PayloadCutShort", "extract cut.pkg kn out",
                  "updpkg: the kn payload runs past the end of cut.pkg (3 of 100 bytes)"},
        ErrorCase{"MissingPackage", "extract none.pkg kn out", "updpkg: cannot open none.pkg"},
        ErrorCase{"UnknownCommand", "make out", "updpkg: unknown command make"},
        ErrorCase{"UnknownOption", "create out --bogus boot=boot.bin:1",
                  "updpkg create: unknown option --bogus"},
        ErrorCase{"UnknownShortOption", "list -x cut.pkg", "updpkg list: unknown option -x"},
        ErrorCase{"ValueForASwitch", "create out --force=yes boot=boot.bin:1",
                  "updpkg create: --force takes no value (given: --force=yes)"},
        ErrorCase{"MissingValue", "create out boot=boot.bin:1 --extra",
                  "updpkg create: --extra needs a value"},
        ErrorCase{"UnknownToolOption", "--frobnicate", "updpkg: unknown option --frobnicate"},
        ErrorCase{"ModuleLargerThanItsRegion", "create out oem=oem1025:1",
                  "updpkg: oem1025: 1025 bytes do not fit the OEMInfo region of 1024 bytes "
                  "(--force"},
        ErrorCase{"TagTwice", "create out boot=boot.bin:1 boot=boot.bin:2",
                  "updpkg: boot given twice"},
        ErrorCase{"NoModules", "create out", "updpkg: no modules: the package would be empty"},
        ErrorCase{"ProjectWithoutVersion", "create out --project Velmora-6 boot=boot.bin:1",
                  "updpkg create: --project and --oem-version go together"},
        ErrorCase{"ProjectTooLong",
                  "create out --oem-version 1 boot=boot.bin:1 --project "
                  "P234567890123456789012345678901234567890123456789012345678901234",
                  "updpkg create: --project P2345"},
        ErrorCase{"ProjectBesideAnOEMModule",
                  "create out --project A --oem-version 1 oem=boot.bin:1",
                  "updpkg create: oem=boot.bin:1: --project already makes the OEM info record"},
        ErrorCase{"StandardInputTwice", "create out boot=-:1 kn=-:2",
                  "updpkg create: standard input can be read only once"},
        ErrorCase{"DeviceTooSmall", "info oem1025",
                  "updpkg: oem1025: 2 sectors, fewer than the 47112 of the reserved tail"},
        ErrorCase{"FolderThatIsNoDevice", "plan cut.pkg .",
                  "updpkg: . is a folder but not a devsim device"},
        ErrorCase{"NoSuchDevice", "verify cut.pkg nothing", "updpkg: cannot read device nothing"},
        ErrorCase{
            "DeviceFromStandardInput", "info -",
            "updpkg info: -: a DEVICE is a device image file or a devsim folder, not standard "
            "input"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

// The names in the test's folder (dot files, the captured output, left out).
std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json Json(const std::string &text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST_F(Updpkg, HelpGoesToStandardOutputAndDoesNothing) {
  Write("boot.bin", "BOOT");
  for (const char *command : {"create", "list", "extract", "plan", "verify", "info"}) {
    for (const char *help : {"--help", "-h"}) {
      const Result r = Run(std::string(command) + " out boot=boot.bin:1 " + help);
      EXPECT_EQ(r.status, 0) << command << " " << help;
      EXPECT_EQ(r.out.rfind(std::string("usage: updpkg ") + command, 0), 0u) << r.out;
      EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(Listing(dir_), std::vector<std::string>{"boot.bin"}) << command;
    }
  }
  for (const char *help : {"-h", "--help", "help"}) {
    const Result r = Run(help);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: updpkg COMMAND", 0), 0u) << r.out;
  }
  const Result none = Run("");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("usage: updpkg COMMAND", 0), 0u) << none.err;
}

// The project's version, the commit when built from a checkout, and the
// build's date and time, which the updater's banner shows too.
TEST_F(Updpkg, VersionIsTheProjectsAndTheBuildsDate) {
  const Result r = Run("--version");
  EXPECT_EQ(r.status, 0);
  const std::string describe = UPDATER_GIT_DESCRIBE;
  EXPECT_EQ(r.out, std::string("updpkg ") + UPDATER_VERSION +
                       (describe.empty() ? "" : " (" + describe + ")") + ", built " +
                       UPDATER_BUILD_DATE + " " + UPDATER_BUILD_TIME + "\n");
  EXPECT_NE(std::string(UPDATER_VERSION), "");
}

// --name=value and --name value, options before and after operands, "--"
// before an operand that begins with a dash, "-" for the streams: all make
// the same package.
TEST_F(Updpkg, OptionFormsAndStreamsMakeTheSamePackage) {
  Write("boot.bin", Payload(1000, 1));
  Write("kn.bin", Payload(3000, 2));
  const std::string modules = " boot=boot.bin:1 kn=kn.bin:2";
  ASSERT_EQ(Run("create --no-manifest --extra 7 a" + modules).status, 0);
  ASSERT_EQ(Run("create a2 --no-manifest --extra=7" + modules).status, 0);
  ASSERT_EQ(Run("create --no-manifest --extra=7 -- -b" + modules).status, 0);
  const Result streamed = Run("create --no-manifest --extra 7 - boot=boot.bin:1 kn=-:2 <kn.bin");
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  const std::string a = Read("a");
  ASSERT_EQ(a.size(), 40u + 7 + 12 + 1000 + 12 + 3000);
  EXPECT_TRUE(Read("a2") == a);
  EXPECT_TRUE(Read("-b") == a);
  EXPECT_TRUE(streamed.out == a);
  EXPECT_FALSE(Exists("-.tmp"));

  const Result listed = Run("list - <a");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("-: 4071 bytes, extraLength 7, 2 records", 0), 0u) << listed.out;
  const Result extracted = Run("extract - kn - <a");
  ASSERT_EQ(extracted.status, 0);
  EXPECT_TRUE(extracted.out == Payload(3000, 2));
}

// The 68-byte record that --project builds, first in the package whatever
// the order of the command line, named by list in both of its forms.
TEST_F(Updpkg, ProjectBuildsTheOEMRecordFirst) {
  Write("boot.bin", "BOOT");
  const Result created =
      Run("create --no-manifest pkg boot=boot.bin:1 --project Velmora-6 --oem-version 3");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  std::string record(68, '\0');
  record.replace(4, 9, "Velmora-6");
  EXPECT_EQ(Read("pkg"), std::string(36, '\0') + Le32(0) + "oem" + std::string(1, '\0') + Le32(3) +
                             Le32(68) + record + "boot" + Le32(1) + Le32(4) + "BOOT");

  const Result listed = Run("list pkg");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("project \"Velmora-6\" (OEM info of #1)"), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("warning"), std::string::npos) << listed.out;

  const Result asJson = Run("list --json pkg");
  EXPECT_EQ(asJson.status, 0);
  const nlohmann::json j = Json(asJson.out);
  ASSERT_FALSE(j.is_discarded()) << asJson.out;
  EXPECT_EQ(j["package"], "pkg");
  EXPECT_EQ(j["bytes"], 40 + 12 + 68 + 12 + 4);
  EXPECT_EQ(j["extraLength"], 0);
  EXPECT_EQ(j["packageProject"], "Velmora-6");
  EXPECT_EQ(j["warnings"], nlohmann::json::array());
  ASSERT_EQ(j["records"].size(), 2u);
  const nlohmann::json &oem = j["records"][0];
  EXPECT_EQ(oem["index"], 1);
  EXPECT_EQ(oem["tag"], "oem");
  EXPECT_EQ(oem["module"], "OEMInfo");
  EXPECT_EQ(oem["version"], 3);
  EXPECT_EQ(oem["bytes"], 68);
  EXPECT_EQ(oem["offset"], 52);
  EXPECT_EQ(oem["region"], "fits");
  EXPECT_EQ(oem["used"], true);
  EXPECT_EQ(oem["project"], "Velmora-6");
  EXPECT_EQ(j["records"][1]["tag"], "boot");
  EXPECT_EQ(j["records"][1].contains("project"), false);

  // An OEM file given after other modules goes first all the same.
  Write("oem.bin", record);
  ASSERT_EQ(Run("create --no-manifest pkg2 boot=boot.bin:1 oem=oem.bin:3").status, 0);
  EXPECT_EQ(Read("pkg2"), Read("pkg"));
}

struct OEMCase {
  const char *name;
  std::string payload;
  const char *warning;  // on create's standard error and in list's warnings
  const char *project;  // as list shows it
};

void PrintTo(const OEMCase &c, std::ostream *os) { *os << c.name; }

class UpdpkgOEM : public Updpkg, public testing::WithParamInterface<OEMCase> {};

// A payload that is not a whole record is written, with a warning from
// create and from list, which both name the project the updater would see.
TEST_P(UpdpkgOEM, WarnsAndStillWrites) {
  Write("oem.bin", GetParam().payload);
  const Result created = Run("create pkg oem=oem.bin:1");
  EXPECT_EQ(created.status, 0);
  EXPECT_NE(created.err.find(std::string("updpkg: warning: oem.bin: ") + GetParam().warning),
            std::string::npos)
      << created.err;
  const Result listed = Run("list --json pkg");
  EXPECT_EQ(listed.status, 3);
  const nlohmann::json j = Json(listed.out);
  ASSERT_FALSE(j.is_discarded()) << listed.out;
  EXPECT_EQ(j["packageProject"], GetParam().project);
  ASSERT_EQ(j["warnings"].size(), 1u) << listed.out;
  EXPECT_NE(j["warnings"][0].get<std::string>().find(GetParam().warning), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Updpkg, UpdpkgOEM,
                         testing::Values(
                             // The project name alone: the record's first 4 bytes are missing.
                             OEMCase{"NameOnly", "Velmora-6",
                                     "OEM info of 9 bytes is shorter than the 68-byte", "ora-6"},
                             OEMCase{"NoNulInTheName", "\1\2\3\4" + std::string(64, 'n'),
                                     "OEM info has no NUL in its project name field",
                                     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}),
                         [](const testing::TestParamInfo<OEMCase> &info) {
                           return std::string(info.param.name);
                         });

// --force writes what create refuses, each refusal a warning.
TEST_F(Updpkg, ForceWritesWhatIsRefused) {
  Write("oem1025", std::string(1025, 'o'));
  const Result r = Run("create --force --no-manifest pkg oem=oem1025:1 oem=oem1025:2");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("updpkg: warning: oem1025: 1025 bytes do not fit the OEMInfo region of "
                       "1024 bytes (written, --force)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("updpkg: warning: oem given twice"), std::string::npos) << r.err;
  EXPECT_EQ(Read("pkg").size(), 40u + 2 * (12 + 1025));
  // No manifest can list no record: the empty package has none.
  const Result empty = Run("create --force empty");
  ASSERT_EQ(empty.status, 0);
  EXPECT_NE(empty.err.find("updpkg: warning: no manifest: a manifest lists 1 to 64 records"),
            std::string::npos)
      << empty.err;
  EXPECT_EQ(Read("empty"), std::string(40, '\0'));
}

// list's status tells whether it warned; an empty or random file warns.
TEST_F(Updpkg, ListWarnsOnEmptyAndRandomFiles) {
  Write("empty", "");
  Write("random", Payload(4096, 9));
  Write("header-only", std::string(40, '\0'));
  for (const char *name : {"empty", "random", "header-only"}) {
    const Result r = Run(std::string("list --json ") + name);
    EXPECT_EQ(r.status, 3) << name << r.out;
    const nlohmann::json j = Json(r.out);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_FALSE(j["warnings"].empty()) << name;
    EXPECT_TRUE(j["packageProject"].is_null());
  }
}

// updpkg with standard error on a terminal (a pty) and standard output in
// the file `out`; what the terminal got.
std::string OnATerminal(const std::string &dir, const std::vector<std::string> &args, int *status) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    FILE *out = fopen("out", "wb");
    if (out == nullptr || dup2(fileno(out), STDOUT_FILENO) < 0) _exit(126);
    std::vector<char *> argv = {const_cast<char *>(UPDPKG_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(UPDPKG_PATH, argv.data());
    _exit(127);
  }
  std::string said;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    said.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return said;
}

// Long work shows its progress on a terminal, and only there: with --quiet,
// with standard error in a file, and for a small package, nothing is said.
TEST_F(Updpkg, ProgressOnATerminalOnly) {
  Write("fs.img", Payload(12 << 20, 3));
  Write("kn.bin", Payload(1 << 20, 4));
  int status = -1;
  const std::string created =
      OnATerminal(dir_, {"create", "big.pkg", "fs=fs.img:1", "kn=kn.bin:1"}, &status);
  ASSERT_EQ(status, 0) << created;
  EXPECT_NE(created.find("updpkg create: 26.0 of 26.0 MiB (100%), "), std::string::npos) << created;
  EXPECT_NE(created.find(" MiB/s\r\n"), std::string::npos) << created;  // the line ends
  EXPECT_EQ(Read("out"), "");

  const std::string checked = OnATerminal(dir_, {"check", "--json", "big.pkg"}, &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_NE(checked.find("updpkg check: "), std::string::npos) << checked;
  EXPECT_NE(checked.find("MiB (100%)"), std::string::npos) << checked;
  // The JSON on standard output is what it is without a terminal.
  const std::string json = Read("out");
  EXPECT_EQ(json, Run("check --json big.pkg").out);

  const std::string extracted = OnATerminal(dir_, {"extract", "big.pkg", "fs", "fs.out"}, &status);
  EXPECT_EQ(status, 0) << extracted;
  EXPECT_NE(extracted.find("updpkg extract: 12.0 of 12.0 MiB (100%)"), std::string::npos)
      << extracted;
  EXPECT_TRUE(Read("fs.out") == Read("fs.img"));

  for (const std::vector<std::string> &quiet :
       {std::vector<std::string>{"create", "--quiet", "q.pkg", "fs=fs.img:1"},
        std::vector<std::string>{"check", "-q", "big.pkg"},
        std::vector<std::string>{"extract", "--quiet", "big.pkg", "fs", "q.out"},
        std::vector<std::string>{"create", "small.pkg", "kn=kn.bin:1"}}) {
    EXPECT_EQ(OnATerminal(dir_, quiet, &status), "") << quiet[0] << " " << quiet[1];
    EXPECT_EQ(status, 0);
  }
  // Standard error in a file: no progress.
  const Result plain = Run("create --force big.pkg fs=fs.img:1 kn=kn.bin:1");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
}

}  // namespace
