// devsim as people and scripts use it: through its command line.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "partition/layout.h"
#include "storage/modules.h"
#include "storage/payload_digests.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/common/test_bytes.h"

namespace {

using Result = CommandResult;

// The string goes to a shell, so callers can quote an argument that has a blank in it, as
// PanelForms does, and must leave no blank unquoted that belongs to a value.
Result Devsim(const std::string &args) { return RunCommand(std::string(DEVSIM_PATH) + " " + args); }

// What the fake updater prints: the end of the updater's banner, then its
// arguments.
std::string Fake(const std::string &argv0, const std::string &mode, const std::string &package) {
  // The mode stands twice in the text. Several tests compare the whole output with this string, so
  // each line break in it counts.
  return "\n------------\n\nfactoryMode : " + mode + "\n" + argv0 + " " + mode + " " + package +
         "\n";
}

// A file that is missing gives the same empty string as a file that is empty. Where absence itself
// matters, the tests ask std::filesystem::exists instead.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temp folder of the fixture holds the devices these tests make.
class DevsimTest : public SimDeviceTest {
 protected:
  // The name lies beside Root() and not inside it, so a device made here does not show up when
  // OptionsAreParsedAndHelpDoesNothing lists Root(). Tests that make several devices in turn
  // remove this folder before each new one.
  std::string Dir() { return Root() + "-cli"; }
};

// No updater runs here. The test writes the logs of a run by hand and checks how show and screen
// read them.
TEST_F(DevsimTest, CreateAndShowAndScreen) {
  const Result made = Devsim("create " + Dir() +
                             " --size 1G --project VELMORA_A1 --version boot=3 --version kn=-2 "
                             "--serial SN42 --panel 60x40");
  ASSERT_EQ(made.status, 0) << made.out;
  // Each line is a path and the value written to it. The stream is a temporary, closed at the end
  // of the statement, so the text is in the file before devsim is started.
  std::ofstream(Dir() + "/log/echo")
      << "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness 5\n"
         "/sys/class/misc/reboot-flag/reboot 1\n"
         "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness 3\n";
  // Each line is the command's exit status, a tab and the command.
  std::ofstream(Dir() + "/log/commands") << "0\treboot\n127\tupdate-wf x\n";
  // Each line is a request number and its arguments. Request 100 is no refresh, so these four
  // lines count as three. The area of request 260 is x, y, width, height: 10 4 11 6 covers columns
  // 10 to 20 and rows 4 to 9.
  std::ofstream(Dir() + "/log/eink") << "100 0\n259 1\n260 10 4 11 6\n146 0 0 5 5 2\n";

  const Result shown = Devsim("show " + Dir());
  ASSERT_EQ(shown.status, 0) << shown.out;
  // 1G is 1073741824 bytes, or 2097152 sectors of 512. The reboot flag still reads "0" although a
  // 1 was written, because the line in the echo log records a write without changing the flag's
  // own file.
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
  // libpng's simplified reader wants a zeroed structure with its version set before the first
  // call, or it refuses to begin.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0);
  // The 60x40 panel at scale 3 gives 180x120.
  EXPECT_EQ(image.width, 180u);
  EXPECT_EQ(image.height, 120u);
  // Beginning the read fills in the file's own format, so the wanted one is set after it, and
  // before PNG_IMAGE_SIZE, which computes the buffer from it: three bytes a pixel here.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0);
  auto pixel = [&](int x, int y) {
    // Rows lie one after another without padding, 180 pixels each. Pixel (30, 12) starts at byte
    // (12 * 180 + 30) * 3 = 6570.
    const unsigned char *p = &rgb[(static_cast<size_t>(y) * 180 + x) * 3];
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  // At scale 3 the rectangle 10 4 11 6 starts at (10 * 3, 4 * 3) = (30, 12). Its last pixel is
  // ((10 + 11) * 3 - 1, (4 + 6) * 3 - 1) = (62, 29), so the outline lies on the rectangle's own
  // edge pixels.
  EXPECT_EQ(pixel(30, 12), "255,0,0");      // top left of the 260 rectangle
  EXPECT_EQ(pixel(62, 29), "255,0,0");      // its bottom right
  EXPECT_EQ(pixel(31, 13), "255,255,255");  // inside it, the white panel
  EXPECT_EQ(pixel(100, 100), "255,255,255");
}

// All steps use one device, and its run numbers go on from call to call: 1 to 3, then 4, 5, 6 and
// 7. A step added or moved changes the numbers that the later ones expect.
TEST_F(DevsimTest, RunsAcrossRestartsWhileTheCardIsIn) {
  ASSERT_EQ(Devsim("create " + Dir() + " --size 1G --no-info").status, 0);
  // The file may be empty because the fake does not need its content, but it has to exist: without
  // it devsim prints a warning first, and the exact comparison below fails.
  std::ofstream(Dir() + "/mnt/updatesd/u.pkg") << "";
  // The fake's modes are words: --mode-text passes them as they are.
  const std::string run =
      "run --mode-text " + Dir() + " reboot /mnt/updatesd/u.pkg --updater " FAKE_UPDATER;
  // The updater restarts each time while the card's folder is there, so only the limit ends this
  // call, after run 3.
  Result r = Devsim(run + " --max-runs 3");
  EXPECT_EQ(r.status, 4);  // the last run's ending: a restart that is no success
  const std::string fake = Fake("/usr/bin/updater", "reboot", "/mnt/updatesd/u.pkg");
  EXPECT_EQ(r.out, fake + "devsim: run 1: first-stage restart (restarted, exit status 0)\n" + fake +
                       "devsim: run 2: first-stage restart (restarted, exit status 0)\n" + fake +
                       "devsim: run 3: first-stage restart (restarted, exit status 0)\n");
  EXPECT_EQ(Slurp(Dir() + "/log/run-3.out"), fake);
  // Each line holds the lengths of the logs when that run began, not what the run added. Run 2
  // starts at commands=1 and run 3 at commands=2, so run 2 added one command, and a run's share of
  // a log reaches from its own line's count to the next line's.
  EXPECT_EQ(Slurp(Dir() + "/devsim/runs"),
            "1 commands=0 eink=0 sleep=0 echo=0 events=0 update-wf=0 frames=0\n"
            "2 commands=1 eink=1 sleep=0 echo=0 events=2 update-wf=0 frames=1\n"
            "3 commands=2 eink=2 sleep=0 echo=0 events=4 update-wf=0 frames=2\n");

  // A success that restarts is the last run: the device's start script does
  // not run that package again.
  r = Devsim("run --mode-text " + Dir() + " success /mnt/updatesd/u.pkg --max-runs 3 --updater " +
             FAKE_UPDATER);
  // devsim's status names the ending and is not the updater's own, which is 1 here. Two more runs
  // were allowed, yet only run 4 is made.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Fake("/usr/bin/updater", "success", "/mnt/updatesd/u.pkg") +
                       "------               The End         ---------\n"
                       "devsim: run 4: success (restarted, exit status 1)\n"
                       "devsim: no run 5: the package has run to its end, and the device's next "
                       "start does not run it again\n");

  // Without a card the restart is the last run; numbering goes on. The
  // package is then not on the card, which devsim says.
  std::filesystem::remove_all(Dir() + "/mnt/updatesd");
  // Removing the folder mnt/updatesd takes the card out. No --max-runs is given, so it is the
  // missing card that stops the call after one run. The --argv0 value shows up as the first word
  // of the fake's last line.
  r = Devsim(run + " --argv0 updater");
  EXPECT_EQ(r.out, "devsim: warning: the simulated card holds no /mnt/updatesd/u.pkg (" + Dir() +
                       "/mnt/updatesd/u.pkg)\n" + Fake("updater", "reboot", "/mnt/updatesd/u.pkg") +
                       "devsim: run 5: first-stage restart (restarted, exit status 0)\n");

  r = Devsim("run --mode-text " + Dir() + " other x --updater " FAKE_UPDATER);
  // Status 3 stands for a failure. It happens to equal the fake's exit status here, but
  // EachEndingHasItsStatus gets the same 3 from an updater that exits with 1.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "devsim: warning: x is not a path on the simulated card (/mnt/updatesd/...): "
            "the updater looks for it inside " +
                Dir() + "\n" + Fake("/usr/bin/updater", "other", "x") +
                "devsim: run 6: failure (ended, exit status 3)\n");

  // The faults file is read from the device's folder when a run is made. The mode "write" makes
  // the fake write to the device, and the cut comes at the first such write.
  std::ofstream(Dir() + "/faults") << "power-cut-at-write 1\n";
  r = Devsim("run --mode-text " + Dir() + " write /mnt/updatesd/x --updater " FAKE_UPDATER);
  EXPECT_EQ(r.status, 7);
  // The text is searched for and not compared whole, since other lines, such as the warning about
  // a package that is not on the card, may come before it.
  EXPECT_NE(r.out.find(Fake("/usr/bin/updater", "write", "/mnt/updatesd/x") +
                       "devsim: run 7: power cut at device write 1\n"),
            std::string::npos)
      << r.out;

  r = Devsim("run --mode-text " + Dir() + " write x --updater /no/such/updater");
  // An updater that cannot be started is an error of the call, with status 1, apart from the
  // statuses from 3 up that name how a run ended.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot start /no/such/updater"), std::string::npos) << r.out;
}

// Each command's help goes to standard output with status 0 and creates
// nothing; an unknown option or a missing value is status 2 and creates
// nothing either.
TEST_F(DevsimTest, OptionsAreParsedAndHelpDoesNothing) {
  // The commands below name the device by the relative path new-device. Changing into Root() first
  // means that a device made by mistake lands where unchanged() looks. DEVSIM_PATH therefore has
  // to be valid from inside Root() too.
  const std::string here = "cd '" + Root() + "' && " DEVSIM_PATH " ";
  const std::vector<std::string> before = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(Root())) names.push_back(e.path());
    return names;
  }();
  // Comparing the number of names is enough to notice something created, and it does not depend on
  // the order of directory_iterator, which is unspecified. Only the top level of Root() is listed.
  auto unchanged = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(Root())) names.push_back(e.path());
    return names.size() == before.size();
  };
  for (const char *command : {"create", "run", "show", "screen"}) {
    for (const char *help : {"--help", "-h"}) {
      // Standard error is thrown away, so the usage text found below must have come from standard
      // output.
      const Result r = RunCommand(here + command + " " + help + " new-device 2>/dev/null");
      EXPECT_EQ(r.status, 0) << command;
      // rfind with position 0 can match only at the start, so this says that the output begins
      // with the usage line.
      EXPECT_EQ(r.out.rfind(std::string("usage: devsim ") + command, 0), 0u) << r.out;
      EXPECT_TRUE(unchanged()) << command << " " << help;
    }
  }
  EXPECT_EQ(RunCommand(here + "--help").status, 0);
  const Result version = RunCommand(here + "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("devsim ", 0), 0u) << version.out;

  struct Wrong {
    const char *args;
    const char *said;
  };
  // Each row is refused while its arguments are read, so new-device need not exist even for run,
  // show and screen. A value that starts with a dash is still taken as the value: "--size -5" is
  // refused as a size, not as an unknown option. 1000 bytes fail because they are not a multiple
  // of 512.
  for (const Wrong &w : {
           Wrong{"create new-device --bogus", "devsim create: unknown option --bogus"},
           Wrong{"create new-device --size", "devsim create: --size needs a value"},
           Wrong{"create new-device --size 1000", "not a whole number of 512-byte sectors"},
           Wrong{"create new-device --size 1Q", "devsim create: --size 1Q: not a size"},
           Wrong{"create new-device --size -5", "not a size"},
           Wrong{"create new-device --version kn", "MODULE=V"},
           Wrong{"create", "one DIR is needed"},
           Wrong{"run new-device 0", "DIR, MODE and PACKAGE are needed"},
           Wrong{"show --color new-device", "unknown option --color"},
           Wrong{"screen new-device out.jpg", "only a .png picture is written"},
           Wrong{"frobnicate", "devsim: unknown command frobnicate"},
       }) {
    const Result r = RunCommand(here + w.args);
    EXPECT_EQ(r.status, 2) << w.args << "\n" << r.out;
    EXPECT_NE(r.out.find(w.said), std::string::npos) << w.args << "\n" << r.out;
    EXPECT_TRUE(unchanged()) << w.args;
  }
}

// Sizes count bytes unless they carry a unit; a disk too small for the
// partitions is refused unless forced.
TEST_F(DevsimTest, SizesHaveUnits) {
  struct Case {
    const char *size;
    int status;
    // The expected sector count, or nullptr when the size is refused.
    const char *sectors;
  };
  // Units are powers of 1024, with or without "iB": 1536M is 1536 * 1048576 / 512 = 3145728
  // sectors. The suffix s counts sectors. The smallest size taken without --force is bounded by
  // two rows: 2097152s passes and 2097151s does not.
  for (const Case &c :
       {Case{"1G", 0, "2097152"}, Case{"1073741824", 0, "2097152"}, Case{"2097152s", 0, "2097152"},
        Case{"1048576K", 0, "2097152"}, Case{"=1536M", 0, "3145728"}, Case{"1GiB", 0, "2097152"},
        Case{"1048576KiB", 0, "2097152"}, Case{"1536MiB", 0, "3145728"},
        Case{"1T", 0, "2147483648"}, Case{"1TiB", 0, "2147483648"}, Case{"8M", 2, nullptr},
        Case{"2097151s", 2, nullptr}, Case{"8M --force", 0, "16384"}}) {
    // Each case needs a free name, and the check that a refused size leaves no folder would
    // otherwise find the device of the case before.
    std::filesystem::remove_all(Dir());
    // A case that begins with "=" is joined to the option, giving --size=1536M, so both ways to
    // pass a value are tried.
    const std::string sep = c.size[0] == '=' ? "" : " ";
    const Result r = Devsim("create " + Dir() + " --size" + sep + c.size);
    EXPECT_EQ(r.status, c.status) << c.size << "\n" << r.out;
    if (c.sectors != nullptr) {
      EXPECT_EQ(Slurp(Dir() + "/sys/block/mmcblk0/size"), std::string(c.sectors) + "\n");
    } else {
      // The refusal has to come before anything is made, so not even the device's folder may
      // exist.
      EXPECT_FALSE(std::filesystem::exists(Dir())) << c.size;
      EXPECT_NE(r.out.find("too small"), std::string::npos) << r.out;
    }
  }
}

nlohmann::json Json(const std::string &text) {
  // Text that is not JSON gives a discarded value instead of an exception. The caller has to check
  // is_discarded() before it looks inside.
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The panel's forms: WxH (16 bits a pixel) and WxHxBPP, the default's own
// form among them; anything else is a usage error that names the forms.
TEST_F(DevsimTest, PanelForms) {
  struct Case {
    const char *panel;
    const char *made;          // devsim/panel, or nullptr when refused
    uint64_t pixels, fbBytes;  // and the framebuffer memory's size
  };
  // The framebuffer takes pixels * BPP / 8 bytes: 758x1024x32 is 776192 * 4 = 3104768. The refused
  // forms include values just past a limit (4097), a missing or extra part, a capital X and a
  // trailing blank. Their last two numbers are not used.
  for (const Case &c :
       {Case{"600x800x16", "600 800 16\n", 480000, 960000},
        Case{"600x800", "600 800 16\n", 480000, 960000}, Case{"20x10x8", "20 10 8\n", 200, 200},
        Case{"758x1024x32", "758 1024 32\n", 776192, 3104768}, Case{"1x1x24", "1 1 24\n", 1, 3},
        Case{"4096x4096x32", "4096 4096 32\n", 16777216, 67108864}, Case{"4097x10", nullptr, 0, 0},
        Case{"10x4097", nullptr, 0, 0}, Case{"600x800x15", nullptr, 0, 0},
        Case{"600x800x", nullptr, 0, 0}, Case{"600x800x16x", nullptr, 0, 0},
        Case{"600x", nullptr, 0, 0}, Case{"x800", nullptr, 0, 0}, Case{"0x800", nullptr, 0, 0},
        Case{"600x-800", nullptr, 0, 0}, Case{"600X800", nullptr, 0, 0},
        Case{"65535x65535x32", nullptr, 0, 0}, Case{"600x800 ", nullptr, 0, 0}}) {
    std::filesystem::remove_all(Dir());
    // The quotes keep the trailing blank of "600x800 ". Without them the shell would drop it, and
    // the case would turn into the valid 600x800.
    const Result r = Devsim("create " + Dir() + " '--panel=" + c.panel + "'");
    if (c.made != nullptr) {
      EXPECT_EQ(r.status, 0) << c.panel << "\n" << r.out;
      EXPECT_EQ(Slurp(Dir() + "/devsim/panel"), c.made) << c.panel;
      EXPECT_EQ(std::filesystem::file_size(Dir() + "/dev/fb0"), c.fbBytes) << c.panel;
      // The panel starts white, every pixel of it (made in pieces).
      const std::string shown = Slurp(Dir() + "/devsim/panel.raw");
      // panel.raw holds two bytes a pixel whatever the framebuffer's depth: 20x10x8 has 200 bytes
      // of framebuffer memory but 400 here.
      EXPECT_EQ(shown.size(), c.pixels * 2) << c.panel;
      // White is 0xFFFF in this form, so a single byte other than 0xFF means a pixel that was not
      // set.
      EXPECT_EQ(shown.find_first_not_of('\xFF'), std::string::npos) << c.panel;
    } else {
      EXPECT_EQ(r.status, 2) << c.panel << "\n" << r.out;
      EXPECT_NE(r.out.find("WxH or WxHxBPP (W and H from 1 to 4096, BPP 8, 16, 24 or 32)"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(std::filesystem::exists(Dir())) << c.panel;
    }
  }
}

// The same kind of hand-written logs as for the text form, read back as JSON. No size is given, so
// the sector counts below also pin the default of 1 GiB.
TEST_F(DevsimTest, ShowAsJson) {
  ASSERT_EQ(Devsim("create " + Dir() +
                   " --project VELMORA_A1 --version boot=3 --version kn=-2 "
                   "--serial SN42")
                .status,
            0);
  std::ofstream(Dir() + "/log/echo")
      << "/sys/devices/platform/nimbo-leds/leds/axp192-led-classdev/brightness 5\n"
         "/sys/class/misc/reboot-flag/reboot 1\n";
  std::ofstream(Dir() + "/log/commands") << "0\treboot\n127\tupdate-wf x\n";
  std::ofstream(Dir() + "/log/eink") << "100 0\n259 1\n260 10 4 11 6\n";
  const Result r = Devsim("show --json " + Dir());
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json j = Json(r.out);
  // The checks below index into j and need a parsed document.
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["device"], Dir());
  EXPECT_EQ(j["sectors"], 2097152);
  EXPECT_EQ(j["bytes"], 1073741824);
  EXPECT_EQ(j["versionBlock"]["present"], true);
  // The block begins 2053 sectors before the end of the disk: sector 2095099, byte 1072690688.
  EXPECT_EQ(j["versionBlock"]["at"], uint64_t{2097152 - 2053} * 512);
  // This has to stop the test when it fails: j is const, and reading an element past the end of a
  // const array is undefined.
  ASSERT_EQ(j["versionBlock"]["entries"].size(), 8u);
  EXPECT_EQ(j["versionBlock"]["entries"][0]["tag"], "boot");
  EXPECT_EQ(j["versionBlock"]["entries"][0]["version"], 3);
  EXPECT_EQ(j["versionBlock"]["entries"][5]["module"], "Kernel");
  EXPECT_EQ(j["versionBlock"]["entries"][5]["version"], -2);
  EXPECT_EQ(j["project"], "VELMORA_A1");
  EXPECT_EQ(j["serial"], "SN42");
  // A new device's disk has no partition table yet, so the signature is absent and the list of
  // kernel partitions is an empty array, not null.
  EXPECT_EQ(j["partitionTable"]["bootSignature"], false);
  EXPECT_EQ(j["kernelPartitions"], nlohmann::json::array());
  EXPECT_EQ(j["rebootFlag"], "0");
  EXPECT_EQ(j["rebootFlagWritten"], nlohmann::json::array({"1"}));
  EXPECT_EQ(j["led"][0]["mode"], "flashing 1 Hz");
  EXPECT_EQ(j["commands"][1]["status"], 127);
  EXPECT_EQ(j["commands"][1]["command"], "update-wf x");
  // Of the three lines in the log, 100 is no refresh, which leaves one full and one area refresh.
  EXPECT_EQ(j["refreshes"]["total"], 2);
  EXPECT_EQ(j["refreshes"]["area"], 1);
  // Runs are counted from devsim's own record and not from the logs, which the test wrote itself.
  EXPECT_EQ(j["runs"], 0);
}

// A decoded picture: three bytes a pixel, rows from the top without padding. At() does not check
// its arguments, so x and y must lie inside width and height.
struct Png {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::string At(unsigned x, unsigned y) const {
    const unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  }
};

// Returns false when the file cannot be opened or decoded. The size is set before the pixels are
// decoded, so *out is to be used only after a true result.
bool ReadPng(const std::string &path, Png *out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  // Asks for 8-bit RGB whatever form the file stores; libpng converts. It must come before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

// The panel after a run, and after each refresh of it: the fake updater
// refreshes (1, 2, 3, 4) from a framebuffer that a test paints.
TEST_F(DevsimTest, ScreenAfterARunAndAfterEachRefresh) {
  ASSERT_EQ(Devsim("create " + Dir() + " --panel 20x10").status, 0);
  const std::string run =
      "run --mode-text " + Dir() + " other /mnt/updatesd/x --updater " FAKE_UPDATER;
  auto paint = [&](unsigned char byte) {
    // The panel has 16 bits a pixel by default, so 20 * 10 * 2 = 400 bytes replace the file's
    // content and keep its length.
    std::ofstream(Dir() + "/dev/fb0", std::ios::binary) << std::string(20 * 10 * 2, byte);
  };
  paint(0x00);  // black
  // The mode "other" ends without a restart, so each call makes one run, and 3 is the status of a
  // failure.
  ASSERT_EQ(Devsim(run).status, 3);
  paint(0xFF);  // white again: run 2 clears what run 1 showed
  ASSERT_EQ(Devsim(run).status, 3);

  Png after1, after2, now;
  ASSERT_EQ(Devsim("screen --run 1 " + Dir() + " " + Dir() + "/1.png").status, 0);
  ASSERT_EQ(Devsim("screen --run=2 " + Dir() + " " + Dir() + "/2.png").status, 0);
  ASSERT_EQ(Devsim("screen " + Dir() + " " + Dir() + "/now.png").status, 0);
  ASSERT_TRUE(ReadPng(Dir() + "/1.png", &after1));
  ASSERT_TRUE(ReadPng(Dir() + "/2.png", &after2));
  ASSERT_TRUE(ReadPng(Dir() + "/now.png", &now));
  // The refresh (1, 2, 3, 4) covers columns 1 to 3 and rows 2 to 5. So (1, 2) and (3, 5) are its
  // corners, (4, 2) is the first column beyond it, and the rest of the panel keeps its first
  // white.
  EXPECT_EQ(after1.At(1, 2), "0,0,0");
  EXPECT_EQ(after1.At(3, 5), "0,0,0");
  EXPECT_EQ(after1.At(4, 2), "255,255,255");
  EXPECT_EQ(after1.At(0, 0), "255,255,255");
  EXPECT_EQ(after2.At(1, 2), "255,255,255");
  // Without --run the picture shows the panel as it is now, which after two runs is the panel
  // after run 2.
  EXPECT_TRUE(after2.rgb == now.rgb);

  // One refresh a run: a sheet of one frame, framed by the grey gutter.
  ASSERT_EQ(Devsim("screen --frames --run 1 --scale 2 " + Dir() + " " + Dir() + "/f.png").status,
            0);
  Png sheet;
  ASSERT_TRUE(ReadPng(Dir() + "/f.png", &sheet));
  // The 20x10 panel at scale 2 is 40x20, with 8 pixels of gutter on each side that the scale does
  // not enlarge.
  EXPECT_EQ(sheet.width, 8u + 40 + 8);
  EXPECT_EQ(sheet.height, 8u + 20 + 8);
  EXPECT_EQ(sheet.At(0, 0), "128,128,128");
  // Panel pixel (1, 2) starts at (2, 4) within the scaled frame, counted from the inner edge of
  // the gutter.
  EXPECT_EQ(sheet.At(8 + 2, 8 + 4), "0,0,0");
  EXPECT_EQ(sheet.At(8, 8), "255,255,255");

  // Only two runs exist. The command is well formed, so this is status 1 and not the usage error's
  // 2, and no picture is left behind.
  EXPECT_EQ(Devsim("screen --run 3 " + Dir() + " " + Dir() + "/3.png").status, 1);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/3.png"));
}

// --from, --to and --every choose the frames of a run's sheet; the panel of
// each chosen frame is the one after all refreshes before it.
TEST_F(DevsimTest, ScreenFramesChosen) {
  ASSERT_EQ(Devsim("create " + Dir() + " --panel 20x10").status, 0);
  const std::string run =
      "run --mode-text " + Dir() + " other /mnt/updatesd/x --updater " FAKE_UPDATER " --max-runs 1";
  // Five runs, one refresh each, black and white in turn; then one run of
  // five refreshes made by joining them: frames 1 to 5 of run 6.
  for (int k = 0; k < 5; ++k) {
    // Even k paints black, so refreshes 1, 3 and 5 are black, and 2 and 4 are white.
    std::ofstream(Dir() + "/dev/fb0", std::ios::binary)
        << std::string(20 * 10 * 2, k % 2 == 0 ? '\x00' : '\xFF');
    ASSERT_EQ(Devsim(run).status, 3);
  }
  // A run's line holds the log lengths at its start. All zeros make run 6 begin at the start of
  // the logs, so it owns the five refreshes that the runs before it made.
  std::ofstream(Dir() + "/devsim/runs", std::ios::app)
      << "6 commands=0 eink=0 sleep=0 echo=0 events=0 update-wf=0 frames=0\n";
  struct Case {
    const char *options;
    unsigned frames;       // on the sheet
    const char *firstAt;   // the first frame's pixel (1, 2)
    const char *secondAt;  // the second's, or nullptr
  };
  // Frames count from 1 and both ends are included. "--from 2 --to 5 --every 3" takes frames 2 and
  // 5, white then black; "--every 2" takes 1, 3 and 5, which are all black.
  for (const Case &c :
       {Case{"", 5, "0,0,0", "255,255,255"}, Case{"--from 2", 4, "255,255,255", "0,0,0"},
        Case{"--to 1", 1, "0,0,0", nullptr}, Case{"--every 2", 3, "0,0,0", "0,0,0"},
        Case{"--from 2 --to 5 --every 3", 2, "255,255,255", "0,0,0"},
        Case{"--from=5", 1, "0,0,0", nullptr}}) {
    const std::string png = Dir() + "/s.png";
    // --force is needed because each case writes the same s.png again. Ten columns keep up to five
    // frames in one row, on which the width below relies.
    const Result r = Devsim("screen --force --frames --columns 10 --run 6 " +
                            std::string(c.options) + " " + Dir() + " " + png);
    ASSERT_EQ(r.status, 0) << c.options << "\n" << r.out;
    Png sheet;
    ASSERT_TRUE(ReadPng(png, &sheet));
    // Each frame adds its 20 pixels and a gutter of 8 to the first gutter: five frames give 8 + 5
    // * 28 = 148.
    EXPECT_EQ(sheet.width, 8 + c.frames * (20 + 8)) << c.options;
    EXPECT_EQ(sheet.At(8 + 1, 8 + 2), c.firstAt) << c.options;
    if (c.secondAt != nullptr) {
      EXPECT_EQ(sheet.At(8 + 28 + 1, 8 + 2), c.secondAt) << c.options;
    }
  }
  for (const char *beyond : {"--to 6", "--from 6"}) {
    const Result r = Devsim("screen --frames --run 6 " + std::string(beyond) + " " + Dir() + " " +
                            Dir() + "/b.png");
    EXPECT_EQ(r.status, 1) << beyond;
    EXPECT_NE(r.out.find("run 6 made 5 refreshes of the panel"), std::string::npos) << r.out;
  }
  // --every has a meaning only together with --frames, so this is a usage error. The check after
  // it covers the two refused calls above as well, since they named the same file.
  EXPECT_EQ(Devsim("screen --every 2 " + Dir() + " " + Dir() + "/b.png").status, 2);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/b.png"));

  // An existing picture is kept unless --force; none is ever left half made
  // under a hidden name.
  std::ofstream(Dir() + "/kept.png") << "mine";
  Result kept = Devsim("screen " + Dir() + " " + Dir() + "/kept.png");
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.out.find("kept.png exists (--force replaces it)"), std::string::npos) << kept.out;
  EXPECT_EQ(Slurp(Dir() + "/kept.png"), "mine");
  ASSERT_EQ(Devsim("screen --force " + Dir() + " " + Dir() + "/kept.png").status, 0);
  Png replaced;
  EXPECT_TRUE(ReadPng(Dir() + "/kept.png", &replaced));
  for (const auto &e : std::filesystem::directory_iterator(Dir())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// The real updater on a device: each ending named, and devsim's status.
TEST_F(DevsimTest, EachEndingHasItsStatus) {
  struct Case {
    const char *name;
    const char *project;  // of the package's OEM record
    int bootVersion;      // in the package; the device has 1
    const char *mode;
    bool chvolt;
    bool package;
    const char *ending;
    int status;
  };
  // The updater's own exit status cannot tell the endings apart: it is 1 for a success and for a
  // failure, and 0 for both kinds of restart and the voltage step. Boot version 2 against the
  // device's 1 is what brings on the first stage, and project Q against P the wrong package.
  for (const Case &c : {
           Case{"success", "P", 1, "0", false, true, "success (restarted, exit status 1)", 0},
           Case{"factory", "P", 1, "1", false, true, "success (ended, exit status 1)", 0},
           Case{"first stage", "P", 2, "0", false, true,
                "first-stage restart (restarted, exit status 0)", 4},
           Case{"wrong package", "Q", 1, "0", false, true,
                "wrong-package restart (restarted, exit status 0)", 5},
           Case{"voltage", "P", 1, "0", true, true, "voltage step (ended, exit status 0)", 6},
           Case{"no package", "P", 1, "0", false, false, "failure (restarted, exit status 1)", 3},
       }) {
    std::filesystem::remove_all(Dir());
    ASSERT_EQ(Devsim("create " + Dir() + " --project P --version boot=1").status, 0);
    if (c.package) {
      // Each record is a slot, a version and the data. Slot 2 carries the OEM data with the
      // project name, slot 0 is Boot and slot 5 is Kernel.
      std::ofstream(Dir() + "/mnt/updatesd/u.pkg", std::ios::binary)
          << PackageBytes({{2, 1, OEMData(c.project)},
                           {0, c.bootVersion, Payload(1000, 1)},
                           {5, 1, Payload(2000, 2)}});
    }
    // The file is empty; that it exists is enough to bring on the voltage step.
    if (c.chvolt) std::ofstream(Dir() + "/mnt/updatesd/chvolt.txt") << "";
    // One run only, so that a restart is reported as it is and no second run replaces its status.
    const Result r = Devsim("run " + Dir() + " " + c.mode + " /mnt/updatesd/u.pkg --max-runs 1");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    // The line break at the end of the pattern makes the ending match as a whole and not as the
    // start of a longer one.
    EXPECT_NE(r.out.find(std::string("devsim: run 1: ") + c.ending + "\n"), std::string::npos)
        << c.name << "\n"
        << r.out;
  }

  // The first stage's last frame shows the text that asks to wait.
  std::filesystem::remove_all(Dir());
  ASSERT_EQ(Devsim("create " + Dir() + " --project P --version boot=1").status, 0);
  std::ofstream(Dir() + "/mnt/updatesd/u.pkg", std::ios::binary)
      << PackageBytes({{2, 1, OEMData("P")}, {0, 2, Payload(1000, 1)}});
  ASSERT_EQ(Devsim("run " + Dir() + " 0 /mnt/updatesd/u.pkg --max-runs 1").status, 4);
  ASSERT_EQ(Devsim("screen --frames --columns 100 " + Dir() + " " + Dir() + "/f.png").status, 0);
  Png sheet;
  ASSERT_TRUE(ReadPng(Dir() + "/f.png", &sheet));
  size_t refreshes = 0;
  for (const std::string &line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(Slurp(Dir() + "/log/eink"));
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    const int request = std::atoi(line.c_str());
    // These are the four requests that show counts as refreshes. The comparison adds 1 for a
    // matching line and 0 for others, such as settings.
    refreshes += request == 259 || request == 260 || request == 261 || request == 146;
  }
  ASSERT_GT(refreshes, 2u);
  // With 100 columns all frames stand in one row, so the width gives the number of frames, which
  // has to equal the refreshes in the log. The height of a single 800-pixel frame confirms the one
  // row.
  EXPECT_EQ(sheet.width, 8 + refreshes * (600 + 8)) << refreshes;
  EXPECT_EQ(sheet.height, 8u + 800 + 8);
}
}  // namespace

namespace {

// Where a module's region begins on a device of 1 GiB, as the run lays it out.
uint64_t RegionOf(int slot) {
  // The device has to have this size. The test below creates its devices without --size and so
  // relies on the default of 1 GiB.
  constexpr uint32_t kSectors = 2097152;
  if (slot == kSlotFileSystem) return uint64_t{PartitionLayout(kSectors).part[1].first} * 512;
  return RegionStart(kSectors, kModules[slot].distance);
}

}  // namespace

// A device starts only when its Boot is whole and one of its two systems is:
// each module either what the device last held whole or the package's. Else
// no run is made: bricked, or in factory mode the line's own start. A
// compressed package's modules are its manifest's plain bytes; its kernels
// span two blocks, so that a mixed one differs in its second block alone.
TEST_F(DevsimTest, ADeviceStartsOnlyFromWholeFirmware) {
  const int slots[] = {kSlotBoot, kSlotRecKernel, kSlotRecFileSystem, kSlotKernel, kSlotFileSystem};
  // A kernel in a compressed package is one digest block and 3000 bytes long, so it reaches into a
  // second block. The other modules have 3000 bytes.
  auto bytes = [](int slot, bool compressed) {
    return compressed && (slot == kSlotKernel || slot == kSlotRecKernel)
               ? kBlockDigestBlockBytes + 3000
               : 3000;
  };
  // The seed slot * 10 + version gives each module of each version its own bytes: slot 5 uses 51
  // for version 1 and 52 for version 2. The code that writes to the disk further down has to use
  // the same seeds.
  auto package = [&](int version, bool compressed) {
    if (compressed) {
      std::vector<TestRecord> records = {{"oem", 1, OEMData("P")}};
      for (int slot : slots) {
        records.push_back(
            {kModules[slot].tag, version, Payload(bytes(slot, true), slot * 10 + version)});
      }
      return BuildCompressedPackage(records);
    }
    std::vector<PackageRecord> records = {{kSlotOEMInfo, 1, OEMData("P")}};
    for (int slot : slots) {
      records.push_back({slot, version, Payload(bytes(slot, false), slot * 10 + version)});
    }
    return PackageBytes(records);
  };
  enum Held { kOld, kNew, kMixed };  // kMixed: all but the last 1000 bytes new
  struct Case {
    const char *name;
    // Both file systems stay as the first run left them, so whether a system is whole depends on
    // its kernel alone.
    Held boot, recovery, system;  // recovery: RecKernel; system: Kernel
    const char *mode;
    const char *line;  // "": the run is made
    int status;
    bool compressed = false;
  };
  const char *const noBoot = "Boot is neither its own nor the package's";
  const char *const noSystem =
      "neither Kernel with FileSystem nor RecKernel with RecFileSystem is whole";
  // One whole system is enough, so a single mixed kernel still gives a run with status 4, the
  // first-stage restart. A mixed Boot stops the start whatever the systems are. Status 8 is
  // bricked; 9 is the same state met in factory mode. The code after the loop uses the device of
  // the last row, so that row has to stay last.
  for (const Case &c : {
           Case{"old", kOld, kOld, kOld, "0", "", 4},
           Case{"new Boot", kNew, kOld, kOld, "0", "", 4},
           Case{"Kernel mixed", kOld, kOld, kMixed, "0", "", 4},
           Case{"RecKernel mixed", kNew, kMixed, kOld, "0", "", 4},
           Case{"Boot mixed", kMixed, kOld, kOld, "0", noBoot, 8},
           Case{"both systems mixed", kOld, kMixed, kMixed, "0", noSystem, 8},
           Case{"compressed, old", kOld, kOld, kOld, "0", "", 4, true},
           Case{"compressed, new Boot and Kernel", kNew, kOld, kNew, "0", "", 4, true},
           Case{"compressed, RecKernel mixed", kNew, kMixed, kNew, "0", "", 4, true},
           Case{"compressed, Boot mixed", kMixed, kOld, kOld, "0", noBoot, 8, true},
           Case{"compressed, both systems mixed", kOld, kMixed, kMixed, "0", noSystem, 8, true},
           Case{"Boot mixed, factory", kMixed, kOld, kOld, "1", noBoot, 9},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    ASSERT_EQ(Devsim("create " + Dir() + " --project P").status, 0);
    std::ofstream(Dir() + "/mnt/updatesd/u.pkg", std::ios::binary) << package(1, c.compressed);
    // A complete factory run of version 1 sets what the device last held whole. The package on the
    // card is then replaced by version 2, so each region can be compared with both.
    ASSERT_EQ(Devsim("run " + Dir() + " 1 /mnt/updatesd/u.pkg --max-runs 1").status, 0);
    std::ofstream(Dir() + "/mnt/updatesd/u.pkg", std::ios::binary) << package(2, c.compressed);
    {
      // Opening for reading and writing keeps the disk's content; a plain ofstream would cut the
      // file to nothing. The block closes the stream, so the bytes are in the file before devsim
      // runs.
      std::fstream disk(Dir() + "/dev/mmcblk0", std::ios::binary | std::ios::in | std::ios::out);
      auto hold = [&](int slot, Held held) {
        if (held == kOld) return;
        const std::string fresh = Payload(bytes(slot, c.compressed), slot * 10 + 2);
        disk.seekp(static_cast<std::streamoff>(RegionOf(slot)));
        // A mixed module gets all but its last 1000 bytes of version 2, so its end is still
        // version 1: of 3000 bytes, 2000 are new.
        disk.write(fresh.data(),
                   static_cast<std::streamsize>(held == kNew ? fresh.size() : fresh.size() - 1000));
      };
      hold(kSlotBoot, c.boot);
      hold(kSlotRecKernel, c.recovery);
      hold(kSlotKernel, c.system);
    }
    const Result r = Devsim("run " + Dir() + " " + c.mode + " /mnt/updatesd/u.pkg --max-runs 1");
    if (c.line[0] == '\0') {
      EXPECT_NE(r.out.find("devsim: run 2: first-stage restart"), std::string::npos) << r.out;
    } else {
      const std::string ending = c.status == 8 ? "bricked" : "needs the factory's start";
      // The comparison is exact, so nothing from an updater may appear, and the missing run-2.out
      // confirms that none was started.
      EXPECT_EQ(r.out, "devsim: run 2: " + ending + ": " + c.line + "\n");
      EXPECT_FALSE(std::filesystem::exists(Dir() + "/log/run-2.out"));
    }
    EXPECT_EQ(r.status, c.status) << r.out;
  }
  // The line starts such a device its own way, and the run mends it.
  const Result started =
      Devsim("run " + Dir() + " 1 /mnt/updatesd/u.pkg --max-runs 1 --factory-start");
  EXPECT_EQ(started.status, 0) << started.out;
  // An ordinary start works again afterwards. It ends in success and not in a first-stage restart,
  // because the device now holds the package's versions.
  EXPECT_EQ(Devsim("run " + Dir() + " 0 /mnt/updatesd/u.pkg --max-runs 1").status, 0);
}
