// updpkg's table of exit statuses, command by command, over the same inputs:
// a good package, one cut short, a key that did not sign it, a package that
// is not there, a folder where the package belongs, and a usage error. A
// finding about the input is 3 in every command, trouble reading 1, usage 2;
// plan gives the status of the ending it predicts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/unit/tools/updpkg_fixture.h"

namespace {

constexpr int kNone = -1;  // the command takes no key

class UpdpkgStatus : public UpdpkgFixture {
 protected:
  UpdpkgStatus() : UpdpkgFixture(UPDPKG, "updpkg_status") {}
};

TEST_F(UpdpkgStatus, EachCommandGivesTheTablesStatusForEachInput) {
  ASSERT_EQ(Run("keygen a.sec a.pub").status, 0);
  ASSERT_EQ(Run("keygen b.sec b.pub").status, 0);
  // A blank device holds zeros where the kernel goes: the good package is on it.
  Write("zeros.bin", std::string(4096, '\0'));
  ASSERT_EQ(Run("create --sign a.sec good.pkg kn=zeros.bin:2").status, 0);
  const std::string good = Read("good.pkg");
  Write("cut.pkg", good.substr(0, good.size() - 1));
  ASSERT_EQ(std::system(("mkdir '" + Path("folder") + "' && '" + DEVSIM + "' create '" +
                         Path("dev") + "' >/dev/null")
                            .c_str()),
            0);

  // PKG stands for the package, KEY for the key given.
  const struct {
    const char *command;
    int good, cut, wrongKey, missing, folder, usage;
  } table[] = {
      {"list --key KEY PKG", 0, 3, 3, 1, 1, 2},
      {"check --key KEY PKG", 0, 3, 3, 1, 1, 2},
      {"extract PKG kn out.bin", 0, 3, kNone, 1, 1, 2},
      {"verify PKG dev", 0, 3, kNone, 1, 1, 2},
      {"sign --sign b.sec PKG out.bin", 0, 3, kNone, 1, 1, 2},
      // The updater cannot open a missing package or a folder: a failure it predicts.
      {"plan --key KEY PKG dev", 0, 3, 3, 3, 3, 2},
  };
  auto with = [](std::string command, const std::string &package, const std::string &key) {
    command.replace(command.find("PKG"), 3, package);
    const size_t at = command.find("KEY");
    if (at != std::string::npos) command.replace(at, 3, key);
    return command;
  };
  for (const auto &row : table) {
    const struct {
      const char *input, *package, *key, *extra;
      int status;
    } runs[] = {
        {"good", "good.pkg", "a.pub", "", row.good},
        {"cut", "cut.pkg", "a.pub", "", row.cut},
        {"wrong key", "good.pkg", "b.pub", "", row.wrongKey},
        {"missing", "none.pkg", "a.pub", "", row.missing},
        {"folder", "folder", "a.pub", "", row.folder},
        {"usage", "good.pkg", "a.pub", " --bogus", row.usage},
    };
    for (const auto &run : runs) {
      if (run.status == kNone) continue;
      const UpdpkgResult r = Run(with(row.command, run.package, run.key) + run.extra);
      EXPECT_EQ(r.status, run.status) << row.command << ", " << run.input << "\n" << r.out << r.err;
      std::remove(Path("out.bin").c_str());
    }
  }
  // A device: there, not there, a folder that is none, standard input.
  EXPECT_EQ(Run("info dev").status, 0);
  EXPECT_EQ(Run("info none").status, 1);
  EXPECT_EQ(Run("info folder").status, 1);
  EXPECT_EQ(Run("info -").status, 2);
  EXPECT_EQ(Run("verify good.pkg -").status, 2);
  // A device that differs from the package is a finding too.
  Write("ones.bin", std::string(4096, '\1'));
  ASSERT_EQ(Run("create ones.pkg kn=ones.bin:2").status, 0);
  EXPECT_EQ(Run("verify ones.pkg dev").status, 3);
}

}  // namespace
