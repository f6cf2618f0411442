// The desk tools given a person's mistakes: each is refused with the same
// status in both tools for the same kind of mistake, a message that names
// what was meant, and the folder's files as they were, hash for hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/tools/updpkg_fixture.h"

namespace {

// Runs the two desk command-line tools as real processes on wrong command lines and checks exit
// status, message and the files left behind. The fixture fills a folder with a package, a card,
// two small devices, a key pair and a blank image, and runs each command there through the shell.
// One parameterized test takes a table of mistakes: it hashes the folder, runs the row's command,
// hashes again and compares the two listings. A last test takes the opposite case, a forced create
// that must succeed and replace a device.
class DeskMistakes : public UpdpkgFixture {
 protected:
  DeskMistakes() : UpdpkgFixture(UPDPKG, "desk_mistakes") {}

  void SetUp() override {
    UpdpkgFixture::SetUp();
    // Serves the table in two ways: as the module that create rows pack, and as the existing file
    // that extract must not replace.
    Write("b2.bin", std::string(3000, 'b'));
    Write("card/.keep", "");
    // The card and its package come first because the devices below are created with --card card,
    // and create refuses a --card that is not a folder. The project, Keep, is the one both devices
    // get. The copy named pkg lets rows use a package outside the card.
    ASSERT_EQ(Sh("mkdir -p card && " UPDPKG " create card/update.pkg --project Keep "
                 "--oem-version 1 boot=b2.bin:2 && cp card/update.pkg pkg")
                  .status,
              0);
    // Small devices (--force) hash fast; keep2's fault plan has a mistake.
    for (const char *device : {"keep", "keep2"}) {
      // Version 9 for boot is a mark of the old device: the last test expects 0 there after a
      // forced create.
      ASSERT_EQ(Sh(std::string(DEVSIM " create ") + device +
                   " --size 8M --force --project Keep --version boot=9 --card card")
                    .status,
                0);
    }
    Write("keep2/faults", "power-cut-at-write 3\npower-cut-cache Lost\n");
    // A key pair, and a blank image of a device's least size (sparse).
    ASSERT_EQ(Sh(UPDPKG " keygen k.sec k.pub && truncate -s 24M disk.img").status, 0);
  }

  // Runs a shell command line in the test's folder and returns its exit status and output. The
  // redirections bind to the last command of a chain: for "a && b" only the output of b lands in
  // .out and .err. Each call overwrites both files.
  UpdpkgResult Sh(const std::string &command) const {
    const std::string line = "cd '" + dir_ + "' && " + command + " >.out 2>.err";
    const int raw = std::system(line.c_str());
    // std::system gives a wait status, not an exit code. A shell that did not exit normally yields
    // -1, which no row expects, so it cannot pass for a refusal.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(".out"), Read(".err")};
  }

  // Every file's SHA-256 and every folder of the test's folder, sorted.
  std::string TreeHashes() const {
    // The three pruned names are files that Sh and this command write themselves; they would
    // differ between two calls. Folders get a line of their own so that a new empty folder shows
    // too, and sorting is needed because find promises no order.
    const UpdpkgResult r =
        Sh("find . \\( -name .out -o -name .err -o -name .hashes \\) -prune -o -type f -exec "
           "sha256sum {} + -o -type d -printf 'folder %p\\n' | sort >.hashes; cat .hashes");
    EXPECT_EQ(r.status, 0) << r.err;
    return Read(".hashes");
  }
};

// One row of the table. The name becomes the end of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct Mistake {
  const char *name;
  const char *command;  // run in the test's folder
  // In the table, 2 stands for a command line that is wrong in itself, such as an unknown option,
  // a bad number or swapped operands. 1 stands for a well-formed line whose files or folders do
  // not fit.
  int status;
  // Matched as a substring, so a row may give just the telling part of a longer message.
  const char *said;      // in standard error
  const char *mayWrite;  // paths the command may write (beginnings, blank-separated), or nullptr
};

// GoogleTest finds this by argument lookup and shows the row's name in its messages; without it,
// the struct would be printed as raw bytes.
void PrintTo(const Mistake &m, std::ostream *os) { *os << m.name; }

class DeskMistake : public DeskMistakes, public testing::WithParamInterface<Mistake> {};

TEST_P(DeskMistake, IsRefusedAndTouchesNothing) {
  const Mistake &m = GetParam();
  const std::string before = TreeHashes();
  const UpdpkgResult r = Sh(m.command);
  EXPECT_EQ(r.status, m.status) << m.command << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find(m.said), std::string::npos) << m.command << "\n" << r.err;
  std::string after = TreeHashes();
  if (m.mayWrite != nullptr) {
    // Only the lines of those paths may differ.
    std::vector<std::string> paths;
    std::istringstream words(m.mayWrite);
    // sha256sum puts two blanks between hash and path, so "  ./keep/log/run-1.out" matches that
    // file's line. Folder lines have one blank and stay in the comparison: even a row with
    // mayWrite may not add or remove a folder.
    for (std::string w; words >> w;) paths.push_back("  " + w);
    auto without = [&](const std::string &text) {
      std::string kept;
      size_t at = 0;
      while (at < text.size()) {
        // Relies on each line ending in a newline, as sort writes them. Without one, end would be
        // npos and end + 1 would wrap to 0, starting the loop over.
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at + 1);
        bool listed = false;
        for (const std::string &p : paths) listed = listed || line.find(p) != std::string::npos;
        if (!listed) kept += line;
        at = end + 1;
      }
      return kept;
    };
    // Both listings are filtered, so a listed file may be changed, created or removed, while any
    // other difference still fails.
    EXPECT_EQ(without(before), without(after)) << m.command;
  } else {
    EXPECT_EQ(before, after) << m.command;
  }
}

// 64 characters, one more than the 63 a project name may have. It is a macro so that it can join
// the neighbouring string literals of a command.
#define P64 "P234567890123456789012345678901234567890123456789012345678901234"

// Commands use paths relative to the test's folder. The names new, out and nodir do not exist
// there, so a refused create that left something behind would show as an extra line in the second
// listing.
INSTANTIATE_TEST_SUITE_P(
    Desk, DeskMistake,
    testing::Values(
        Mistake{"CreateOverADeviceWithAMissingCard", DEVSIM " create --card nocard keep", 1,
                "--card nocard: not a folder", nullptr},
        Mistake{"CreateOverADeviceForced", DEVSIM " create --force --card nocard keep", 1,
                "--card nocard: not a folder", nullptr},
        Mistake{"CreateOfANewDeviceWithAMissingCard", DEVSIM " create --card nocard new", 1,
                "--card nocard: not a folder", nullptr},
        Mistake{"CreateOverADevice", DEVSIM " create keep", 1,
                "keep is a device already (--force replaces it)", nullptr},
        Mistake{"CreateOverAFolderThatIsNoDevice", DEVSIM " create --force card", 1,
                "card is not empty and is not a device folder", nullptr},
        Mistake{"PackageOverItsOwnModule", UPDPKG " create b2.bin boot=b2.bin:1", 1,
                "b2.bin is also an input", nullptr},
        Mistake{"PackageOverItsOwnModuleForced", UPDPKG " create --force b2.bin boot=b2.bin:1", 1,
                "not even with --force", nullptr},
        Mistake{"PackageOverAnExistingFile", UPDPKG " create pkg boot=b2.bin:1", 1,
                "pkg exists (--force replaces it)", nullptr},
        Mistake{"ExtractOverItsPackage", UPDPKG " extract --force pkg boot pkg", 1,
                "pkg is also an input", nullptr},
        Mistake{"ExtractOverAnExistingFile", UPDPKG " extract pkg boot b2.bin", 1,
                "b2.bin exists (--force replaces it)", nullptr},
        Mistake{"RunWithModeAndPackageSwapped", DEVSIM " run keep /mnt/updatesd/update.pkg 0", 2,
                "MODE /mnt/updatesd/update.pkg looks like a path and PACKAGE 0 like a number: "
                "the order is DIR MODE PACKAGE",
                nullptr},
        Mistake{"RunWithAModeThatIsNoNumber", DEVSIM " run keep abc /mnt/updatesd/update.pkg", 2,
                "MODE abc is not a decimal number", nullptr},
        Mistake{"RunWithANegativeModeBeforeTheDashes", DEVSIM " run keep -1 /mnt/updatesd/x", 2,
                "unknown option -1: operands that begin with \"-\" go after \"--\"", nullptr},
        Mistake{"RunOnAWrongFaultPlan", DEVSIM " run keep2 0 /mnt/updatesd/update.pkg", 1,
                "keep2/faults line 2: 'Lost' is no cache model (kept, lost or seeded SEED) "
                "(\"power-cut-cache Lost\")",
                nullptr},
        // The run is made and noted; the device's disk is not written.
        Mistake{"RunOfAProgramThatIsNoUpdater",
                DEVSIM " run --updater /bin/true keep 0 /mnt/updatesd/update.pkg", 1,
                "/bin/true printed no banner of the updater (exit status 0)",
                "./keep/devsim/runs ./keep/log/run-1.out"},
        Mistake{"PackageIntoAFolder", UPDPKG " create . boot=b2.bin:1", 1,
                ". is a folder: OUT names the file to write", nullptr},
        Mistake{"ExtractIntoAFolder", UPDPKG " extract pkg boot .", 1,
                ". is a folder: OUT names the file to write", nullptr},
        Mistake{"PackageIntoNoFolder", UPDPKG " create nodir/x.pkg boot=b2.bin:1", 1,
                "cannot create nodir/x.pkg: there is no folder nodir/", nullptr},
        Mistake{"SizeInLowerCase", DEVSIM " create --size 1g new", 2,
                "unit \"g\" is unknown; a size is bytes, or a count with K, M, G, T or KiB, MiB, "
                "GiB, TiB (powers of 1024) or s (512-byte sectors)",
                nullptr},
        Mistake{"SizeInDecimalUnits", DEVSIM " create --size 1GB new", 2,
                "unit \"GB\" is 1000 or 1024 as one reads it, so it is not taken; a size is bytes",
                nullptr},
        Mistake{"SizeBeyondTheSectorCount", DEVSIM " create --size 4T new", 2,
                "more than 4294967295 sectors", nullptr},
        Mistake{"ValueForASwitch", UPDPKG " create --force=yes out boot=b2.bin:1", 2,
                "--force takes no value (given: --force=yes)", nullptr},
        Mistake{"ValueForADevsimSwitch", DEVSIM " create --force=yes new", 2,
                "--force takes no value (given: --force=yes)", nullptr},
        // The same mistake, the same status in both tools.
        Mistake{"ProjectTooLongForUpdpkg",
                UPDPKG " create out --oem-version 1 boot=b2.bin:1 --project " P64, 2,
                "a project name has at most 63 characters", nullptr},
        Mistake{"ProjectTooLongForDevsim", DEVSIM " create new --project " P64, 2,
                "a project name has at most 63 characters", nullptr},
        Mistake{"UnknownOptionOfUpdpkg", UPDPKG " create --bogus out boot=b2.bin:1", 2,
                "unknown option --bogus", nullptr},
        Mistake{"UnknownOptionOfDevsim", DEVSIM " create --bogus new", 2, "unknown option --bogus",
                nullptr},
        Mistake{"KeyFileMissingForUpdpkg", UPDPKG " check --key none.pub pkg", 1,
                "cannot open none.pub", nullptr},
        // Operands told apart by their content.
        Mistake{"PlanWithPackageAndDeviceSwapped", UPDPKG " plan keep pkg", 2,
                "keep is a device and pkg a package: the order is PKG DEVICE (updpkg plan pkg "
                "keep)",
                nullptr},
        Mistake{"VerifyWithPackageAndImageSwapped", UPDPKG " verify disk.img pkg", 2,
                "disk.img is a device and pkg a package: the order is PKG DEVICE (updpkg verify "
                "pkg disk.img)",
                nullptr},
        Mistake{"PlanOfAPackageOnAPackage", UPDPKG " plan pkg card/update.pkg", 1,
                "card/update.pkg is a package, not a device: DEVICE is a device image or a "
                "devsim folder",
                nullptr},
        Mistake{"InfoOfAPackage", UPDPKG " info pkg", 1,
                "pkg is a package, not a device: updpkg list pkg shows a package's records",
                nullptr},
        Mistake{"CheckOfAFolder", UPDPKG " check card", 1, "card is a folder, not a package",
                nullptr},
        Mistake{"SignWithAFolder", UPDPKG " create --sign card out boot=b2.bin:1", 1,
                "card is a folder, not a key file", nullptr},
        Mistake{"KeyOfAFolder", UPDPKG " check --key card pkg", 1,
                "card is a folder, not a key file", nullptr},
        Mistake{"SignWithThePublicHalf", UPDPKG " sign --sign k.pub pkg", 1,
                "k.pub:2: a public key, the other half of the pair: --sign takes the secret key",
                nullptr},
        Mistake{"KeyOfTheSecretHalf", UPDPKG " check --key k.sec pkg", 1,
                "k.sec:2: a secret key, the other half of the pair: --key takes the public key",
                nullptr},
        Mistake{"CardFolderMissingForDevsim", DEVSIM " create --card none new", 1,
                "--card none: not a folder", nullptr},
        Mistake{"ScreenFramesPastTheRun", DEVSIM " screen --frames --from 2 --to 1 keep out.png", 2,
                "--from 2 is after --to 1", nullptr}),
    [](const testing::TestParamInfo<Mistake> &info) { return std::string(info.param.name); });

// A device made over another is whole or not there: a failed create leaves
// the old device as it was, a forced one replaces it whole.
TEST_F(DeskMistakes, ForcedCreateReplacesTheDeviceWhole) {
  // Only the output of info reaches made.out, as the last command of the chain, while && makes
  // status 0 mean that both commands succeeded.
  const UpdpkgResult made =
      Sh(DEVSIM " create --force keep --project New && " UPDPKG " info --json keep");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\"project\": \"New\""), std::string::npos) << made.out;
  // The new device was given no version, so 0 shows that the 9 set in SetUp was not carried over.
  EXPECT_NE(made.out.find("\"boot\": 0"), std::string::npos) << made.out;
  // No folder is left beside it.
  EXPECT_EQ(Sh("ls -A | grep -c keep").out, "2\n");  // keep, keep2
}

}  // namespace
