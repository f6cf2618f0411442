// devsim as people and scripts use it: through its command line.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/common/sim_fixture.h"

namespace {

using Result = CommandResult;

Result Devsim(const std::string &args) { return RunCommand(std::string(DEVSIM_PATH) + " " + args); }

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temp folder of the fixture holds the devices these tests make.
class DevsimTest : public SimDeviceTest {
 protected:
  std::string Dir() { return Root() + "-cli"; }
};

TEST_F(DevsimTest, CreateAndShowAndScreen) {
  const Result made = Devsim("create " + Dir() +
                             " --size 1G --project VELMORA_A1 --version boot=3 --version kn=-2 "
                             "--serial SN42 --panel 60x40");
  ASSERT_EQ(made.status, 0) << made.out;
  std::ofstream(Dir() + "/log/echo")
      << "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness 5\n"
         "/sys/class/misc/reboot-flag/reboot 1\n"
         "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness 3\n";
  std::ofstream(Dir() + "/log/commands") << "0\treboot\n127\tupdate-wf x\n";
  std::ofstream(Dir() + "/log/eink") << "100 0\n259 1\n260 10 4 11 6\n146 0 0 5 5 2\n";

  const Result shown = Devsim("show " + Dir());
  ASSERT_EQ(shown.status, 0) << shown.out;
  for (const char *expected :
       {"size: 2097152 sectors", "present, begins with \"boot\"",
        "  0     Boot           \"boot\"  3\n", "  5     Kernel         \"kn\"    -2\n",
        "OEM project: \"VELMORA_A1\"", "serial: \"SN42\"", "no signature (no table)",
        "Reboot flag: \"0\"", "written: 1", "1. 5 flashing 1 Hz", "2. 3 lit",
        "  127     update-wf x\n",
        "Refreshes: 3 (full 259: 1, area 260: 1, DU 261: 0, LUT 146: 1)"}) {
    EXPECT_NE(shown.out.find(expected), std::string::npos) << expected << "\n" << shown.out;
  }

  const std::string png = Dir() + "/screen.png";
  ASSERT_EQ(Devsim("screen " + Dir() + " " + png + " --scale 3 --outline").status, 0);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0);
  EXPECT_EQ(image.width, 180u);
  EXPECT_EQ(image.height, 120u);
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0);
  auto pixel = [&](int x, int y) {
    const unsigned char *p = &rgb[(static_cast<size_t>(y) * 180 + x) * 3];
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  EXPECT_EQ(pixel(30, 12), "255,0,0");      // top left of the 260 rectangle
  EXPECT_EQ(pixel(62, 29), "255,0,0");      // its bottom right
  EXPECT_EQ(pixel(31, 13), "255,255,255");  // inside it, the white panel
  EXPECT_EQ(pixel(100, 100), "255,255,255");
}

TEST_F(DevsimTest, RunsAcrossRestartsWhileTheCardIsIn) {
  ASSERT_EQ(Devsim("create " + Dir() + " --size 8M --no-info").status, 0);
  const std::string run = "run " + Dir() + " reboot /mnt/updatesd/u.pkg --updater " FAKE_UPDATER;
  Result r = Devsim(run + " --max-runs 3");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "/usr/bin/updater reboot /mnt/updatesd/u.pkg\ndevsim: run 1: restarted, exit status 0\n"
      "/usr/bin/updater reboot /mnt/updatesd/u.pkg\ndevsim: run 2: restarted, exit status 0\n"
      "/usr/bin/updater reboot /mnt/updatesd/u.pkg\ndevsim: run 3: restarted, exit status 0\n");
  EXPECT_EQ(Slurp(Dir() + "/log/run-3.out"), "/usr/bin/updater reboot /mnt/updatesd/u.pkg\n");
  EXPECT_EQ(Slurp(Dir() + "/devsim/runs"),
            "1 commands=0 eink=0 sleep=0 echo=0 events=0 update-wf=0\n"
            "2 commands=1 eink=1 sleep=0 echo=0 events=2 update-wf=0\n"
            "3 commands=2 eink=2 sleep=0 echo=0 events=4 update-wf=0\n");

  // Without a card the restart is the last run; numbering goes on.
  std::filesystem::remove_all(Dir() + "/mnt/updatesd");
  r = Devsim(run + " --argv0 updater");
  EXPECT_EQ(r.out, "updater reboot /mnt/updatesd/u.pkg\ndevsim: run 4: restarted, exit status 0\n");

  r = Devsim("run " + Dir() + " other x --updater " FAKE_UPDATER);
  EXPECT_EQ(r.out, "/usr/bin/updater other x\ndevsim: run 5: ended, exit status 3\n");

  std::ofstream(Dir() + "/faults") << "power-cut-at-write 1\n";
  r = Devsim("run " + Dir() + " write x --updater " FAKE_UPDATER);
  EXPECT_EQ(r.out, "/usr/bin/updater write x\ndevsim: run 6: power cut at device write 1\n");

  r = Devsim("run " + Dir() + " write x --updater /no/such/updater");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot start /no/such/updater"), std::string::npos) << r.out;
}

}  // namespace
