// updpkg run as a program in a directory of its own, for the tool's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct UpdpkgResult {
  int status;
  std::string out;
  std::string err;
};

class UpdpkgFixture : public testing::Test {
 protected:
  // updpkg is the program's path; prefix names the directory under TMPDIR.
  UpdpkgFixture(const char *updpkg, const char *prefix) : updpkg_(updpkg), prefix_(prefix) {}

  void SetUp() override {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix_ + ".XXXXXX";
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
  // Runs updpkg in the test's directory; arguments are plain words.
  UpdpkgResult Run(const std::string &args) const {
    const std::string command =
        "cd '" + dir_ + "' && '" + updpkg_ + "' " + args + " >.stdout 2>.stderr";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(".stdout"), Read(".stderr")};
  }

  std::string dir_;

 private:
  std::string updpkg_;
  std::string prefix_;
};
