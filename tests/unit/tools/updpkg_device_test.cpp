// updpkg plan and verify on a simulated device that the product's own writer
// has updated. The tool runs as its own process on the device's image.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/package_format.h"
#include "partition/layout.h"
#include "partition/mbr_table.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/common/test_bytes.h"

namespace {

// All byte positions in these tests derive from one disk size. kEnd is the disk's length in bytes,
// widened to 64 bits before the multiplication, and fixed regions are found by subtracting from
// it. kPart2Start is a sector number, so it needs a factor of 512 before it can serve as an image
// offset. Entry 1 of the layout is partition 2, as the array counts from 0.
constexpr uint32_t kSectors = kOlderDeviceSectors;
constexpr uint64_t kEnd = uint64_t{kSectors} * 512;
constexpr uint64_t kPart2Start = PartitionLayout(kSectors).part[1].first;

using Record = PackageRecord;

// What one run of the tool leaves behind. Tests look rows up with operator[], which inserts an
// empty string for a missing name, so an absent row fails the text check and does not crash. That
// operator also needs a non-const map, which is why runs whose rows are read are not declared
// const.
struct ToolRun {
  int status;
  std::string out;
  // The plan or verify line of each module, by name.
  std::map<std::string, std::string> line;
};

class UpdpkgDeviceTest : public OlderDeviceTest {
 protected:
  // Builds the device first, then the package contents. Tests change records by position, so the
  // order is part of the contract: 0 OEMInfo, 1 Boot, 2 HardInfo, 3 Kernel, 4 Logo, 5 FileSystem.
  // RecKernel is left out on purpose of several checks for a module the package lacks. Boot and
  // Logo carry version 1, the device's own, so one shows the version rule skipping and the other
  // shows the presence rule writing anyway. The file system is 999 bytes longer than one
  // 262144-byte chunk.
  void SetUp() override {
    OlderDeviceTest::SetUp();
    RecreatePartitioned();
    records_ = {
        {kSlotOEMInfo, 2, OEMData("PROJ-A")}, {kSlotBoot, 1, Payload(3000, 1)},
        {kSlotHardInfo, 2, Payload(700, 2)},  {kSlotKernel, 3, Payload(100000, 3)},
        {kSlotLogo, 1, Payload(5000, 4)},     {kSlotFileSystem, 4, Payload(0x40000 + 999, 5)},
    };
  }

  // The package is stored inside the simulated device's folder, and the path returned is the one
  // the host sees. A test that recreates the device gets a new folder, so it has to save its
  // package after that step.
  std::string SavePackage(const std::string &name, const std::vector<Record> &records) {
    WriteFile("/" + name, PackageBytes(records));
    return HostPath("/" + name);
  }

  // Runs the tool and sorts its text into rows. A line counts as a module's row when its first
  // word, up to the first space, equals a name in kModules. Headings, indented lines and the
  // outcome line match no name and stay in out alone. If two lines begin with the same name, the
  // later one is kept.
  ToolRun Updpkg(const std::string &args) {
    const CommandResult r = RunCommand(std::string(UPDPKG) + " " + args);
    ToolRun run{r.status, r.out, {}};
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
      const std::string name = l.substr(0, l.find(' '));
      for (const ModuleInfo &m : kModules) {
        if (name == m.name) run.line[name] = l;
      }
    }
    return run;
  }
  // Points the tool at the bare disk image, so card files play no part; tests that need the card
  // pass Root() to Updpkg instead. The extra text is joined straight onto the path and must begin
  // with a space, as in " --factory".
  ToolRun Plan(const std::string &package, const char *extra = "") {
    return Updpkg("plan " + package + " " + HostPath(kDiskDevice) + extra);
  }
  ToolRun Verify(const std::string &package) {
    return Updpkg("verify " + package + " " + HostPath(kDiskDevice));
  }

  // What an update run does for each record, with the product's writer:
  // write it, then record its version.
  void Update(const std::string &package, const std::vector<Record> &records) {
    // The writer works in this process while the tool reads the image in its own, so verify and
    // plan see what reached the image and not the state of this object.
    BuiltinInfoGetter store;
    FILE *in = fopen(package.c_str(), "rb");
    // Checked before the capture of stdout begins: a failed ASSERT returns at once and would
    // otherwise leave the capture switched on.
    ASSERT_NE(in, nullptr);
    // Flushing first keeps text already buffered by the test out of the capture. The flush after
    // the last write does the same for the writer's output, so that none of it appears later in
    // the test log.
    fflush(stdout);
    testing::internal::CaptureStdout();
    store.Init(kSectors);
    // Walks the package by arithmetic, without parsing it. With records_ the first payload begins
    // at the header plus one record head, and the second at the header plus two heads plus the 68
    // bytes of OEM data.
    long offset = kPackageHeaderBytes;
    for (const Record &r : records) {
      offset += kRecordHeadBytes;
      // UpdateModule reads from the stream's current position, so the stream is placed on the
      // payload's first byte, past the record head.
      fseek(in, offset, SEEK_SET);
      EXPECT_EQ(store.UpdateModule(kModules[r.slot], in, static_cast<int>(r.payload.size())), 1)
          << kModules[r.slot].name;
      store.SetVersion(r.slot, r.version);
      offset += static_cast<long>(r.payload.size());
    }
    // Called once, after every record has set its version, so the version step follows all the
    // module writes.
    store.UpdateVersion();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    fclose(in);
  }

  static bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
  }

  std::vector<Record> records_;
};

// Runs verify three times: before the update, where it must report a difference, after it, where
// all must match, and once more with two bytes changed. The first run matters because a verify
// that accepted everything would pass the second.
TEST_F(UpdpkgDeviceTest, VerifyAcceptsWhatTheWriterWroteAndPointsAtTheFirstDifference) {
  const std::string package = SavePackage("pkg.bin", records_);
  ToolRun before = Verify(package);
  EXPECT_EQ(before.status, 3) << before.out;

  Update(package, records_);
  ToolRun after = Verify(package);
  EXPECT_EQ(after.status, 0) << after.out;
  for (const Record &r : records_) EXPECT_TRUE(Has(after.line[kModules[r.slot].name], " ok"));
  // A module the package does not carry gets a row of its own and does not spoil the match: the
  // status above is still 0.
  EXPECT_TRUE(Has(after.line["RecKernel"], "absent from the package"));

  // One byte of the Kernel region and one of the file system, changed.
  const uint64_t kernelAt = kEnd - 0x1501000;
  // The complement of a byte differs from it in every bit, so the change is real whatever the
  // payload holds there. Writing a fixed value could happen to store the byte already present.
  WriteImage(kernelAt + 1234, std::string(1, static_cast<char>(~records_[3].payload[1234])));
  WriteImage(kPart2Start * 512 + 0x40000 + 7,
             std::string(1, static_cast<char>(~records_[5].payload[0x40000 + 7])));
  ToolRun broken = Verify(package);
  EXPECT_EQ(broken.status, 3);
  // The trailing space ends the number, so that a report of byte 12345 would not pass for 1234.
  EXPECT_TRUE(Has(broken.line["Kernel"], "differs at byte 1234 ")) << broken.out;
  // 0x40000 + 7 is 262151, which lies in the second 262144-byte chunk. An offset counted within
  // the chunk would read 7, so this shows that the position is counted from the start of the
  // payload.
  EXPECT_TRUE(Has(broken.line["FileSystem"], "differs at byte 262151 ")) << broken.out;
  // Logo was not touched and comes after Kernel, so verify goes on past a difference and still
  // reports the other modules.
  EXPECT_TRUE(Has(broken.line["Logo"], " ok")) << broken.out;
}

// Covers the rules that choose the action for each row, and that planning leaves the image alone.
// OEMInfo follows the project test, Boot and HardInfo the version rule, and the rest are written
// when the package holds them.
TEST_F(UpdpkgDeviceTest, PlanFollowsTheRulesAndChangesNothing) {
  const std::string package = SavePackage("pkg.bin", records_);
  // The last 0x1701000 bytes of the disk hold the seven fixed module regions and the version,
  // serial and OEM records. They are read before the plan and compared after it.
  const std::string image = ReadImage(kEnd - 0x1701000, 0x1701000);
  ToolRun plan = Plan(package);
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_TRUE(Has(plan.line["OEMInfo"], "write: OEM project test: \"PROJ-A\" matches"));
  EXPECT_TRUE(Has(plan.line["Boot"], "skip: version rule")) << plan.out;
  EXPECT_TRUE(Has(plan.line["HardInfo"], "write: version rule"));
  EXPECT_TRUE(Has(plan.line["RecKernel"], "skip: presence"));
  EXPECT_TRUE(Has(plan.line["Kernel"], "write: presence rule"));
  EXPECT_TRUE(Has(plan.line["Logo"], "write: presence rule")) << "versions equal, still written";
  // The package holds six records and Boot is skipped because its version equals the device's,
  // which leaves five.
  EXPECT_TRUE(Has(plan.out, "outcome: success: 5 module(s) written")) << plan.out;
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both strings, about 24
  // MB each, on a failure.
  EXPECT_TRUE(ReadImage(kEnd - 0x1701000, 0x1701000) == image);

  // After that update the first stage has nothing left to do.
  std::vector<Record> written;
  for (const Record &r : records_) {
    if (r.slot != kSlotBoot) written.push_back(r);
  }
  Update(package, written);
  ToolRun again = Plan(package);
  // The project still matches, but the recorded version now equals the package's, so OEMInfo turns
  // from write to skip. HardInfo changes for the same reason, while the file system has no version
  // test and is written again.
  EXPECT_TRUE(Has(again.line["OEMInfo"], "skip: OEM project test")) << again.out;
  EXPECT_TRUE(Has(again.line["HardInfo"], "skip: version rule"));
  EXPECT_TRUE(Has(again.line["FileSystem"], "write: presence rule"));
}

// Boot is what ends the first stage here. With the default records OEMInfo and HardInfo are
// written and the plan still goes on to the file system; raising Boot's version from 1 to 2 is the
// one change that makes the later modules wait for the next run. Factory mode takes both stages in
// one run.
TEST_F(UpdpkgDeviceTest, PlanStopsAfterTheFirstStageInNormalModeOnly) {
  records_[1].version = 2;  // Boot differs from the device
  const std::string package = SavePackage("pkg.bin", records_);
  ToolRun normal = Plan(package);
  EXPECT_TRUE(Has(normal.line["Boot"], "write: version rule"));
  EXPECT_TRUE(Has(normal.out, "-- first stage ends"));
  for (const char *m : {"Kernel", "Logo", "FileSystem"}) {
    EXPECT_TRUE(Has(normal.line[m], "wait: next run")) << normal.out;
  }
  ToolRun factory = Plan(package, " --factory");
  EXPECT_FALSE(Has(factory.out, "first stage ends"));
  EXPECT_TRUE(Has(factory.line["Kernel"], "write:")) << factory.out;
  // Factory mode lifts the stop, not the presence rule: a module missing from the package is still
  // skipped.
  EXPECT_TRUE(Has(factory.line["RecKernel"], "skip: presence"));
}

// Tries device and package projects against each other. A mismatch stops the plan in normal mode
// with status 5, and both factory mode and the device project FACTORY_SMT let it through. The
// comparison is exact, so proj-b does not match PROJ-B.
TEST_F(UpdpkgDeviceTest, PlanAppliesTheOEMProjectTest) {
  struct Case {
    const char *deviceProject;
    const char *packageProject;
    const char *mode;
    const char *oemLine;
    const char *outcome;
    int status;
  };
  const Case cases[] = {
      {"PROJ-A", "PROJ-B", "", "stop: wrong package", "wrong-package restart", 5},
      {"PROJ-A", "PROJ-B", " --factory", "write: factory mode", "module(s) written", 0},
      {"FACTORY_SMT", "PROJ-B", "", "write: OEM project test: device is \"FACTORY_SMT\"",
       "module(s) written", 0},
      // Case matters.
      {"proj-b", "PROJ-B", "", "stop: wrong package", "wrong-package restart", 5},
  };
  for (const Case &c : cases) {
    devsim::DeviceOptions o = Options();
    o.project = c.deviceProject;
    // A new device for each case, because the project belongs to the device. The package is saved
    // afterwards, since the new folder would not contain it.
    Recreate(o);
    records_[0].payload = OEMData(c.packageProject);
    const std::string package = SavePackage("pkg.bin", records_);
    ToolRun plan = Plan(package, c.mode);
    EXPECT_TRUE(Has(plan.line["OEMInfo"], c.oemLine)) << plan.out;
    EXPECT_TRUE(Has(plan.out, c.outcome)) << plan.out;
    EXPECT_EQ(plan.status, c.status) << plan.out;
    // The outcome text also picks the cases with a further check: after a wrong package, modules
    // outside the OEM row must be skipped as well.
    if (Has(c.outcome, "wrong")) {
      EXPECT_TRUE(Has(plan.line["Kernel"], "skip: wrong package"));
    }
  }
}

// HardInfo's region is 1490 sectors, 1490 * 512 = 762880 bytes, and the payload is one byte
// longer, the smallest size that must fail. The region ends where Boot's begins (0x100800 - 762880
// = 0x46400 bytes before the end of the disk), so that extra byte would land in Boot.
TEST_F(UpdpkgDeviceTest, PlanFlagsAModuleTooLargeForItsRegion) {
  records_[2].payload = Payload(1490 * 512 + 1, 9);  // HardInfo
  const std::string package = SavePackage("pkg.bin", records_);
  ToolRun plan = Plan(package);
  EXPECT_TRUE(Has(plan.line["HardInfo"], "fail: longer than its region of 762880 bytes"))
      << plan.out;
  // The failure ends the run, so modules that come after HardInfo are reported as not reached and
  // not as writes.
  EXPECT_TRUE(Has(plan.line["Kernel"], "not reached"));
  EXPECT_TRUE(Has(plan.out, "outcome: failure: the update fails at HardInfo (code -18)"))
      << plan.out;
  EXPECT_EQ(plan.status, 3);
}

// Separates two exit codes: 2 for a command line the tool does not accept, 1 for a file it cannot
// read. The second call names files that do not exist and still returns 2, so the arguments are
// judged before any file matters.
TEST_F(UpdpkgDeviceTest, BadArgumentsAreAUsageError) {
  EXPECT_EQ(Updpkg("plan only-one").status, 2);
  EXPECT_EQ(Updpkg("verify a b --factory").status, 2);
  EXPECT_EQ(Updpkg("verify " + HostPath("/missing") + " " + HostPath(kDiskDevice)).status, 1);
}

// Parses without exceptions: text that is not JSON gives a discarded value. Callers check for that
// first, so broken output fails with the tool's text in the message and not with an exception from
// a later lookup.
nlohmann::json Json(const std::string &text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// One row of the table for PlanEnding. The shape function edits a copy of the default records, and
// nullptr leaves them as they are. It is a plain function pointer, so the lambdas in the table
// must not capture anything.
struct EndingCase {
  const char *name;
  void (*shape)(std::vector<Record> *records);
  const char *ending;
  int status;
  int code;            // 0: none
  const char *module;  // the module whose row tells, and its action
  const char *action;
};

// GoogleTest finds this function through the argument's namespace and uses it to print the
// parameter. Without it a failure would show the struct as raw bytes.
void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class PlanEnding : public UpdpkgDeviceTest, public testing::WithParamInterface<EndingCase> {};

// The ending plan predicts, read back from its JSON, and its exit status.
TEST_P(PlanEnding, IsItsStatus) {
  const EndingCase &c = GetParam();
  std::vector<Record> records = records_;
  if (c.shape != nullptr) c.shape(&records);
  const std::string package = SavePackage("pkg.bin", records);
  // Given the device folder and not the image, and the device member of the JSON must repeat that
  // argument unchanged.
  const ToolRun plan = Updpkg("plan --json " + package + " " + Root());
  EXPECT_EQ(plan.status, c.status) << plan.out;
  const nlohmann::json j = Json(plan.out);
  ASSERT_FALSE(j.is_discarded()) << plan.out;
  EXPECT_EQ(j["ending"], c.ending);
  EXPECT_EQ(j["status"], c.status);
  // Both branches are made json values so that the conditional has one type. A plan without an
  // error code has to give null, and a 0 there would fail.
  EXPECT_EQ(j["code"], c.code != 0 ? nlohmann::json(c.code) : nlohmann::json(nullptr));
  EXPECT_EQ(j["device"], Root());
  EXPECT_EQ(j["sectors"], kSectors);
  EXPECT_EQ(j["project"], "PROJ-A");
  EXPECT_EQ(j["mode"], "normal");
  // Every module has a row, also those the package lacks: six records still give eight rows.
  ASSERT_EQ(j["modules"].size(), 8u);
  // Without this flag a missing or renamed row would skip the check inside the loop and the test
  // would pass.
  bool found = false;
  for (const nlohmann::json &m : j["modules"]) {
    if (m["module"] == c.module) {
      found = true;
      EXPECT_EQ(m["action"], c.action) << m.dump();
    }
  }
  EXPECT_TRUE(found);
}

// The four endings have distinct statuses: 0, 4, 5 and 3. The case name becomes part of the test
// name, where GoogleTest accepts only letters, digits and underscores, hence FirstStage as one
// word.
INSTANTIATE_TEST_SUITE_P(
    Updpkg, PlanEnding,
    testing::Values(EndingCase{"Success", nullptr, "success", 0, 0, "FileSystem", "write"},
                    EndingCase{"FirstStage", [](std::vector<Record> *r) { (*r)[1].version = 2; },
                               "first-stage restart", 4, 0, "Kernel", "wait"},
                    EndingCase{"WrongPackage",
                               [](std::vector<Record> *r) { (*r)[0].payload = OEMData("PROJ-B"); },
                               "wrong-package restart", 5, 0, "OEMInfo", "stop"},
                    EndingCase{"TooLarge",
                               [](std::vector<Record> *r) {
                                 (*r)[2].payload = Payload(1490 * 512 + 1, 9);
                               },
                               "failure", 3, -18, "HardInfo", "fail"}),
    [](const testing::TestParamInfo<EndingCase> &info) { return std::string(info.param.name); });

// A package cut short inside the Kernel payload: the updater's package check
// refuses it before the first write, so plan predicts -17 with no module
// written, and the run of the updater leaves the modules before Kernel as
// they were.
TEST_F(UpdpkgDeviceTest, PlanPredictsTheRefusalOfACutPackageBeforeAnyModule) {
  std::string bytes = PackageBytes(records_);
  // Header, OEM, Boot, HardInfo, then the Kernel head and 5000 of its bytes.
  const size_t kernelAt = kPackageHeaderBytes + 3 * kRecordHeadBytes + 68 + 3000 + 700;
  // Keeps the Kernel head and 5000 of its 100000 payload bytes. The head still announces the full
  // size, which is how the check can tell that the file ends early. The Logo and file system
  // records are gone altogether.
  bytes.resize(kernelAt + kRecordHeadBytes + 5000);
  WriteFile("/mnt/updatesd/cut.pkg", bytes);
  const std::string args = HostPath("/mnt/updatesd/cut.pkg") + " " + Root();
  ToolRun plan = Updpkg("plan " + args);
  EXPECT_EQ(plan.status, 3) << plan.out;
  // OEMInfo and HardInfo are complete in the file and come before the cut, yet they are not
  // reached either: the check covers the whole package before the first module.
  for (const char *module : {"OEMInfo", "HardInfo", "Kernel", "FileSystem"}) {
    EXPECT_TRUE(Has(plan.line[module], "none: not reached, the package check fails"))
        << module << "\n"
        << plan.out;
  }
  EXPECT_TRUE(Has(plan.out,
                  "warning: #4 kn: the record runs past the end of the file (5000 of "
                  "100000 payload bytes present)"))
      << plan.out;
  EXPECT_TRUE(
      Has(plan.out, "outcome: failure: package ends early: Kernel needs 100000 bytes from offset " +
                        std::to_string(kernelAt + kRecordHeadBytes) + ", the file has " +
                        std::to_string(bytes.size()) +
                        ": the update fails before any module (code -17)\n"))
      << plan.out;
  const nlohmann::json j = Json(Updpkg("plan --json " + args).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["ending"], "failure");
  EXPECT_EQ(j["code"], kErrShortPackage);
  EXPECT_EQ(j["status"], 3);
  for (const nlohmann::json &m : j["modules"]) EXPECT_EQ(m["action"], "none") << m.dump();

  // The updater agrees: the run fails and HardInfo, which it would have
  // written first, still holds the device's own bytes.
  const uint64_t hardAt = kEnd - kModules[kSlotHardInfo].distance;
  // Read before the updater runs, so that the comparison afterwards is with the device's own
  // bytes.
  const std::string hardBefore = ReadImage(hardAt, 700);
  const CommandResult run =
      RunCommand(std::string(DEVSIM) + " run " + Root() + " 0 /mnt/updatesd/cut.pkg --max-runs 1");
  EXPECT_EQ(run.status, plan.status) << run.out;
  EXPECT_TRUE(Has(run.out, "package ends early: Kernel")) << run.out;
  EXPECT_EQ(ReadImage(hardAt, 700), hardBefore);
  // Gives the line above its meaning: if the device already held the payload's bytes, finding them
  // unchanged would not show that the write was left out.
  EXPECT_NE(hardBefore, records_[2].payload);
}

// The updater opens the package for reading only: a package it may not
// write (a write-protected card) is planned as any other; one it cannot open,
// a folder among them, fails the run before any module with -15.
TEST_F(UpdpkgDeviceTest, PlanOpensThePackageAsTheUpdaterDoes) {
  const std::string package = SavePackage("pkg.bin", records_);
  // Read permission alone is left on the file, so a plan that asked for write access as well would
  // report a package it cannot open.
  ASSERT_EQ(chmod(package.c_str(), 0444), 0);
  ToolRun readOnly = Plan(package);
  EXPECT_EQ(readOnly.status, 0) << readOnly.out;
  EXPECT_TRUE(Has(readOnly.out, "outcome: success: 5 module(s) written")) << readOnly.out;

  ASSERT_EQ(mkdir(HostPath("/folder.pkg").c_str(), 0755), 0);
  const std::string args = HostPath("/folder.pkg") + " " + HostPath(kDiskDevice);
  ToolRun folder = Updpkg("plan " + args);
  // Status 3 and not 1: a package that cannot be opened is a failure the update itself would meet,
  // so plan reports it as a prediction and not as its own error.
  EXPECT_EQ(folder.status, 3) << folder.out;
  EXPECT_TRUE(Has(folder.line["Boot"], "none: not reached, the updater cannot open the package"))
      << folder.out;
  EXPECT_TRUE(Has(folder.out,
                  "outcome: failure: the updater cannot open the package: Is a directory: the "
                  "update fails before any module (code -15)\n"))
      << folder.out;
  const nlohmann::json j = Json(Updpkg("plan --json " + args).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["code"], kErrPackageOpen);
  EXPECT_EQ(j["status"], 3);
}

// What the run does to the device before any module: the partition table,
// the format the card asks for, the waveform tool. An updater without keys
// does it all before it refuses a damaged package; one with keys does none
// of it for a package it refuses, and for a signed one only what the
// manifest lists with its digest.
TEST_F(UpdpkgDeviceTest, PlanSaysWhatTheRunDoesBeforeAnyModule) {
  std::vector<TestRecord> records;
  for (const Record &r : records_) records.push_back({kModules[r.slot].tag, r.version, r.payload});
  WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=a.wbf\nwf_info=a.info\n");
  WriteFile("/mnt/updatesd/a.wbf", "W");
  WriteFile("/mnt/updatesd/a.info", "I");
  WriteFile("/mnt/updatesd/velmora-update-flag-format", "");
  std::string damaged = BuildPackage(records);
  damaged[damaged.size() - 10] ^= 0x01;
  WriteFile("/mnt/updatesd/d.pkg", damaged);
  const std::string args = HostPath("/mnt/updatesd/d.pkg") + " " + Root();
  ToolRun plan = Updpkg("plan " + args);
  EXPECT_EQ(plan.status, 3) << plan.out;
  EXPECT_TRUE(Has(plan.out,
                  "before any module:\n  writes the partition table\n  formats "
                  "partition 1 (the card's velmora-update-flag-format)\n  runs update-wf "
                  "/mnt/updatesd/a.wbf /mnt/updatesd/a.info\n"))
      << plan.out;
  EXPECT_TRUE(Has(plan.out,
                  ": the update formats partition 1 and runs update-wf, then fails "
                  "before any module (code -21)\n"))
      << plan.out;
  nlohmann::json j = Json(Updpkg("plan --json " + args).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["beforeModules"]["writesPartitionTable"], true);
  EXPECT_EQ(j["beforeModules"]["formatsPartition1"], "the card's velmora-update-flag-format");
  EXPECT_EQ(j["beforeModules"]["waveformCommand"],
            "update-wf /mnt/updatesd/a.wbf /mnt/updatesd/a.info");

  // Keyed: the damaged package is refused first, nothing is done.
  const PublicKey key = TestPublicKey(0x22);
  WriteFile("/key.pub", std::string("updpkg-public-key ed25519 ") +
                            HexText(key.bytes, sizeof key.bytes).text + "\n");
  const std::string keyed = "plan --key " + HostPath("/key.pub") + " ";
  plan = Updpkg(keyed + args);
  EXPECT_TRUE(Has(plan.out,
                  "before any module: nothing on the device (the package is refused "
                  "first)\n"))
      << plan.out;
  EXPECT_TRUE(Has(plan.out, ": the update fails before any module (code -21)")) << plan.out;

  // Signed, listing the flag file and wfconf.ini with a wrong digest for
  // a.wbf: the format is done, the waveform tool is not run.
  TestPackageOptions options = KeyedOptions(0x22);
  options.cardFiles = {{"velmora-update-flag-format", ""},
                       {"wfconf.ini", "wf_wbf=a.wbf\nwf_info=a.info\n"},
                       {"a.wbf", "other"},
                       {"a.info", "I"}};
  WriteFile("/mnt/updatesd/s.pkg", BuildPackage(records, options));
  plan = Updpkg(keyed + HostPath("/mnt/updatesd/s.pkg") + " " + Root());
  EXPECT_EQ(plan.status, 0) << plan.out;
  EXPECT_TRUE(Has(plan.out, "  formats partition 1 (the card's velmora-update-flag-format)\n"))
      << plan.out;
  EXPECT_FALSE(Has(plan.out, "runs update-wf")) << plan.out;
  EXPECT_TRUE(Has(plan.out,
                  "  does not use card file a.wbf: its SHA-256 is not the signed "
                  "manifest's\n"))
      << plan.out;

  // All signed as they are: the tool is given the run's private copies.
  options.cardFiles[2].second = "W";
  WriteFile("/mnt/updatesd/s.pkg", BuildPackage(records, options));
  plan = Updpkg(keyed + HostPath("/mnt/updatesd/s.pkg") + " " + Root());
  EXPECT_TRUE(Has(plan.out,
                  "  runs update-wf /dev/shm/update-wf.XXXXXX/a.wbf "
                  "/dev/shm/update-wf.XXXXXX/a.info\n"))
      << plan.out;
}

// The card of a devsim folder asks for the voltage step: nothing else runs.
TEST_F(UpdpkgDeviceTest, PlanSeesTheVoltageStepOnADevsimCard) {
  const std::string package = SavePackage("pkg.bin", records_);
  WriteFile("/mnt/updatesd/chvolt.txt", "");
  ToolRun folder = Updpkg("plan " + package + " " + Root());
  EXPECT_EQ(folder.status, 6) << folder.out;
  EXPECT_TRUE(Has(folder.out, "outcome: voltage step")) << folder.out;
  EXPECT_TRUE(Has(folder.line["OEMInfo"], "none: not reached, the voltage step")) << folder.out;
  // A bare image has no card.
  EXPECT_EQ(Plan(package).status, 0);
}

// create --project, list, then plan on a device of that project and of
// another, all through the command line.
TEST_F(UpdpkgDeviceTest, OEMRecordRoundTrip) {
  WriteFile("/kn.bin", Payload(5000, 7));
  const std::string package = HostPath("/made.pkg");
  const ToolRun created = Updpkg("create " + package + " kn=" + HostPath("/kn.bin") +
                                 ":2 --project PROJ-A --oem-version 2");
  ASSERT_EQ(created.status, 0) << created.out;
  const ToolRun listed = Updpkg("list --json " + package);
  EXPECT_EQ(listed.status, 0) << listed.out;
  const nlohmann::json list = Json(listed.out);
  ASSERT_FALSE(list.is_discarded()) << listed.out;
  EXPECT_EQ(list["packageProject"], "PROJ-A");
  EXPECT_EQ(list["records"][0]["tag"], "oem");

  const ToolRun same = Updpkg("plan --json " + package + " " + Root());
  EXPECT_EQ(same.status, 0) << same.out;
  const nlohmann::json j = Json(same.out);
  ASSERT_FALSE(j.is_discarded()) << same.out;
  EXPECT_EQ(j["packageProject"], "PROJ-A");
  EXPECT_EQ(j["modules"][0]["module"], "OEMInfo");
  EXPECT_EQ(j["modules"][0]["action"], "write");  // versions 1 and 2 differ

  const std::string made = ReadFile("/made.pkg");
  devsim::DeviceOptions other = Options();
  other.project = "PROJ-B";
  Recreate(other);  // a new folder: the package goes back in
  WriteFile("/made.pkg", made);
  ToolRun wrong = Updpkg("plan " + package + " " + Root());
  EXPECT_EQ(wrong.status, 5) << wrong.out;
  EXPECT_TRUE(Has(wrong.line["OEMInfo"],
                  "stop: wrong package, OEM project test: device \"PROJ-B\", package \"PROJ-A\""))
      << wrong.out;
}

TEST_F(UpdpkgDeviceTest, InfoTellsWhatTheDeviceRecords) {
  devsim::DeviceOptions o = Options();
  o.serial = "VX6-0042";
  o.versions[kSlotKernel] = 7;
  Recreate(o);
  WriteImage(0, Partition2Mbr(kSectors));
  for (const std::string &device : {Root(), HostPath("/dev/mmcblk0")}) {
    const ToolRun info = Updpkg("info --json " + device);
    EXPECT_EQ(info.status, 0) << info.out;
    const nlohmann::json j = Json(info.out);
    ASSERT_FALSE(j.is_discarded()) << info.out;
    EXPECT_EQ(j["device"], device);
    EXPECT_EQ(j["devsimFolder"], device == Root());
    EXPECT_EQ(j["sectors"], kSectors);
    EXPECT_EQ(j["bytes"], kEnd);
    EXPECT_EQ(j["versionBlock"]["present"], true);
    EXPECT_EQ(j["versionBlock"]["entries"][kSlotKernel]["tag"], "kn");
    EXPECT_EQ(j["versions"]["kn"], 7);
    EXPECT_EQ(j["versions"]["boot"], 1);
    EXPECT_EQ(j["project"], "PROJ-A");
    EXPECT_EQ(j["serial"], "VX6-0042");
    EXPECT_EQ(j["partitionTable"]["bootSignature"], true);
    ASSERT_EQ(j["partitionTable"]["entries"].size(), 4u);
    EXPECT_EQ(j["partitionTable"]["entries"][1]["start"], kPart2Start);
    EXPECT_EQ(j["partitionTable"]["entries"][1]["sectors"],
              PartitionLayout(kSectors).part[1].count);
  }
  const ToolRun text = Updpkg("info " + Root());
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(Has(text.out, "  OEM project: \"PROJ-A\"\n  serial: \"VX6-0042\"\n")) << text.out;
  EXPECT_TRUE(Has(text.out, "  5     Kernel         \"kn\"    7\n")) << text.out;
  EXPECT_TRUE(Has(text.out, "Partition table on the image: signature 55 AA\n")) << text.out;
  EXPECT_TRUE(Has(text.out, "  7     FileSystem     fs    /dev/mmcblk0p2      " +
                                std::to_string(kPart2Start * 512) + "    419430400  262144\n"))
      << text.out;
  EXPECT_TRUE(Has(text.out, "  serial        sector " + std::to_string(kSectors - 2054)))
      << text.out;
}

// The map of a disk, as both tools print it: every place where the updater
// writes, counted from the end for the tail and laid out for partition 2;
// none for partition 2 on a disk under 1 GiB, where no table is written.
TEST_F(UpdpkgDeviceTest, InfoAndShowPrintOneDescriptionWithTheMap) {
  struct Case {
    uint32_t sectors;
    bool laidOut;
  };
  for (const Case c :
       {Case{kSectors, true}, Case{4194304 + 1024 + 7, true}, Case{2097151, false}}) {
    SCOPED_TRACE(c.sectors);
    devsim::DeviceOptions o = Options();
    o.sectors = c.sectors;
    o.serial = "SN-7";
    Recreate(o);
    const ToolRun info = Updpkg("info --json " + Root());
    const CommandResult show = RunCommand(std::string(DEVSIM) + " show --json " + Root());
    ASSERT_EQ(info.status, 0) << info.out;
    ASSERT_EQ(show.status, 0) << show.out;
    const nlohmann::json i = Json(info.out), s = Json(show.out);
    ASSERT_TRUE(i.is_object()) << info.out;
    ASSERT_TRUE(s.is_object()) << show.out;
    // show's description is info's, member for member; the rest is the
    // simulation's log.
    for (const auto &member : i.items()) {
      EXPECT_EQ(s[member.key()], member.value()) << member.key();
    }
    for (const char *logged : {"kernelPartitions", "rebootFlag", "rebootFlagWritten", "led",
                               "commands", "refreshes", "runs"}) {
      EXPECT_TRUE(s.contains(logged) && !i.contains(logged)) << logged;
    }
    EXPECT_EQ(s.size(), i.size() + 7);

    const nlohmann::json &map = i["map"];
    const uint64_t end = uint64_t{c.sectors} * 512;
    EXPECT_EQ(map["sectorBytes"], 512);
    EXPECT_EQ(map["sectors"], c.sectors);
    ASSERT_EQ(map["modules"].size(), 8u);
    const uint64_t regions[7][2] = {
        {0x46400, 0x46400},   {0x100800, 762880},    {0x101000, 1024},     {0x501000, 0x400000},
        {0xF01000, 0xA00000}, {0x1501000, 0x600000}, {0x1701000, 0x200000}};
    for (int slot = 0; slot < 7; ++slot) {
      const nlohmann::json &m = map["modules"][slot];
      EXPECT_EQ(m["slot"], slot);
      EXPECT_EQ(m["target"], "/dev/mmcblk0");
      EXPECT_EQ(m["at"], end - regions[slot][0]) << m.dump();
      EXPECT_EQ(m["bytes"], regions[slot][1]) << m.dump();
      EXPECT_EQ(m["chunk"], 512);
    }
    const nlohmann::json &fs = map["modules"][7];
    EXPECT_EQ(fs["tag"], "fs");
    EXPECT_EQ(fs["target"], "/dev/mmcblk0p2");
    EXPECT_EQ(fs["chunk"], 262144);
    const uint64_t cylinders = c.sectors / 1024;
    if (c.laidOut) {
      EXPECT_EQ(fs["at"], (cylinders - 1200) * 1024 * 512);
      EXPECT_EQ(fs["bytes"], 819200u * 512);
      ASSERT_EQ(map["layout"].size(), 4u);
      EXPECT_EQ(map["layout"][0], nlohmann::json({{"number", 1},
                                                  {"start", 32},
                                                  {"sectors", (cylinders - 1200) * 1024 - 32},
                                                  {"type", 0x83}}));
      EXPECT_EQ(map["layout"][3]["start"], (cylinders - 300) * 1024);
      EXPECT_EQ(map["layout"][3]["sectors"], 102400);
    } else {
      EXPECT_TRUE(fs["at"].is_null() && fs["bytes"].is_null()) << fs.dump();
      EXPECT_EQ(map["layout"], nlohmann::json::array());
    }
    const nlohmann::json &records = map["records"];
    EXPECT_EQ(
        records["versionBlock"],
        nlohmann::json({{"at", end - 2053 * 512}, {"sector", c.sectors - 2053}, {"bytes", 64}}));
    EXPECT_EQ(records["serial"]["sector"], c.sectors - 2054);
    EXPECT_EQ(records["serial"]["bytes"], 128);
    EXPECT_EQ(records["oemInfo"]["sector"], c.sectors - 2056);
    EXPECT_EQ(records["oemInfo"]["bytes"], 68);
    EXPECT_EQ(map["tail"], nlohmann::json({{"at", end - 0x1701000}, {"sectors", 47112}}));
    EXPECT_EQ(map["mbr"], nlohmann::json({{"entriesAt", 446},
                                          {"entryBytes", 16},
                                          {"entryCount", 4},
                                          {"startAt", 8},
                                          {"countAt", 12},
                                          {"signatureAt", 510}}));
    EXPECT_EQ(map["paths"]["rebootFlag"], "/sys/class/misc/reboot-flag/reboot");
    EXPECT_EQ(map["paths"]["card"], "/mnt/updatesd");
    EXPECT_EQ(map["paths"]["diskSize"], "/sys/block/mmcblk0/size");
    EXPECT_EQ(
        map["versionEntry"],
        nlohmann::json(
            {{"bytes", 8}, {"tagAt", 0}, {"tagBytes", 4}, {"versionAt", 4}, {"versionBytes", 4}}));
    EXPECT_EQ(map["oemProjectMaxBytes"], 63);
    EXPECT_EQ(map["modules"][2]["tagBytes"], 3);
    // The facts the build wrote for the scripts that run before any device
    // exists are the map's, member for member.
    std::ifstream factsFile(DEVICE_FACTS_FILE);
    const nlohmann::json facts = nlohmann::json::parse(factsFile, nullptr, false);
    ASSERT_TRUE(facts.is_object()) << DEVICE_FACTS_FILE;
    for (const auto &fact : facts.items()) {
      if (fact.key() != "modules") {
        EXPECT_EQ(map[fact.key()], fact.value()) << fact.key();
      }
    }
    ASSERT_EQ(facts["modules"].size(), map["modules"].size());
    for (size_t k = 0; k < facts["modules"].size(); ++k) {
      for (const auto &member : facts["modules"][k].items()) {
        EXPECT_EQ(map["modules"][k][member.key()], member.value()) << k << " " << member.key();
      }
    }
    // The serial as the image holds it, at the sector the map names.
    EXPECT_EQ(ReadImage(records["serial"]["at"].get<uint64_t>(), 5), std::string("SN-7\0", 5));
    EXPECT_EQ(i["serial"], "SN-7");
  }
}

// The file system's room is the writer's own rule on partition 2 as the
// run's partition step lays it out: one byte more than 400 MiB is refused by
// plan and by the run alike. The payload is a hole in a sparse package.
TEST_F(UpdpkgDeviceTest, PlanTakesTheFileSystemsRoomFromTheWritersRule) {
  records_.pop_back();  // the file system, given below
  std::string bytes = PackageBytes(records_);
  // 819200 * 512 is 419430400, which fits in 32 bits, and one more still fits the signed size in
  // the record head.
  const uint32_t room = PartitionLayout(kSectors).part[1].count * 512;
  const int32_t version = 4, size = static_cast<int32_t>(room) + 1;
  // The last record's head is built by hand, as its payload is never held in memory: the tag
  // padded with zeros to four bytes, then version and size as four bytes each.
  bytes += std::string("fs\0\0", 4);
  bytes.append(reinterpret_cast<const char *>(&version), 4);
  bytes.append(reinterpret_cast<const char *>(&size), 4);
  WriteFile("/mnt/updatesd/u.pkg", bytes);
  const std::string package = HostPath("/mnt/updatesd/u.pkg");
  // Extends the file to the full announced length without storing the bytes; the added part reads
  // as zeros. The package is thus complete, and the failure is the region's (code -18) and not
  // that of a short file (code -17).
  ASSERT_EQ(truncate(package.c_str(), static_cast<off_t>(bytes.size()) + size), 0);

  ToolRun plan = Plan(package);
  EXPECT_TRUE(Has(plan.line["FileSystem"],
                  "fail: longer than its region of " + std::to_string(room) + " bytes"))
      << plan.out;
  EXPECT_TRUE(Has(plan.out, "the update fails at FileSystem (code -18)")) << plan.out;
  const CommandResult run =
      RunCommand(std::string(DEVSIM) + " run " + Root() + " 0 /mnt/updatesd/u.pkg --max-runs 1");
  EXPECT_EQ(run.status, plan.status) << run.out;
  // Boot keeps the device's version, so no first-stage restart comes in between and the log of the
  // first run already holds the file system's message.
  EXPECT_NE(ReadFile("/log/run-1.out")
                .find("FileSystem of " + std::to_string(size) + " bytes does not fit its " +
                      std::to_string(room) + " bytes"),
            std::string::npos);
}

// Under 1 GiB the partition step writes no table, and partition 2 is the
// image's own: without one, the writer cannot open it, and plan says so.
TEST_F(UpdpkgDeviceTest, PlanFindsNoPartition2WhereTheLayoutIsNotWritten) {
  devsim::DeviceOptions o = Options();
  o.sectors = 2097151;
  Recreate(o);
  WriteFile("/mnt/updatesd/u.pkg", PackageBytes({{kSlotFileSystem, 4, Payload(5000, 5)}}));
  ToolRun plan = Updpkg("plan " + HostPath("/mnt/updatesd/u.pkg") + " " + Root());
  EXPECT_TRUE(Has(plan.line["FileSystem"], "fail: /dev/mmcblk0p2 cannot be opened (code -1)"))
      << plan.out;
  const CommandResult run =
      RunCommand(std::string(DEVSIM) + " run " + Root() + " 0 /mnt/updatesd/u.pkg --max-runs 1");
  EXPECT_EQ(run.status, plan.status) << run.out;
  EXPECT_EQ(plan.status, 3);

  // With a partition 2 in the image's table, its size is the room.
  WriteImage(0, Partition2Mbr(2097151));
  ToolRun fits = Updpkg("plan " + HostPath("/mnt/updatesd/u.pkg") + " " + Root());
  EXPECT_TRUE(Has(fits.line["FileSystem"], "write: presence rule")) << fits.out;
}

TEST_F(UpdpkgDeviceTest, VerifyReadsBackAsJsonAndFailsOnAnEmptyPackage) {
  const std::string package = SavePackage("pkg.bin", records_);
  Update(package, records_);
  const ToolRun ok = Updpkg("verify --json " + package + " " + Root());
  EXPECT_EQ(ok.status, 0) << ok.out;
  const nlohmann::json j = Json(ok.out);
  ASSERT_FALSE(j.is_discarded()) << ok.out;
  EXPECT_EQ(j["match"], true);
  ASSERT_EQ(j["modules"].size(), 8u);
  EXPECT_EQ(j["modules"][kSlotBoot]["result"], "ok");
  EXPECT_EQ(j["modules"][kSlotBoot]["bytes"], 3000);
  EXPECT_EQ(j["modules"][kSlotBoot]["at"], kEnd - 0x46400);
  EXPECT_EQ(j["modules"][kSlotRecKernel]["result"], "absent");

  const std::string empty = SavePackage("empty.pkg", {});
  const ToolRun none = Verify(empty);
  EXPECT_EQ(none.status, 3) << none.out;
  EXPECT_TRUE(Has(none.out, "the package holds no module\n")) << none.out;
  const ToolRun noneJson = Updpkg("verify --json " + empty + " " + Root());
  EXPECT_EQ(noneJson.status, 3);
  EXPECT_EQ(Json(noneJson.out)["match"], false);
}

// What plan predicts is what a run of the updater on that device does.
TEST_F(UpdpkgDeviceTest, PlanPredictsWhatTheRunReturns) {
  struct Case {
    const char *name;
    void (*shape)(std::vector<Record> *records);
    bool cut;     // the package ends inside the Kernel payload
    bool chvolt;  // the card asks for the voltage step
    int status;   // of both
  };
  for (const Case &c : {
           Case{"success", nullptr, false, false, 0},
           Case{"first stage", [](std::vector<Record> *r) { (*r)[1].version = 2; }, false, false,
                4},
           Case{"wrong package",
                [](std::vector<Record> *r) { (*r)[0].payload = OEMData("PROJ-B"); }, false, false,
                5},
           Case{"too large",
                [](std::vector<Record> *r) { (*r)[3].payload = Payload(12288 * 512 + 1, 9); },
                false, false, 3},
           Case{"cut", nullptr, true, false, 3},
           Case{"voltage", nullptr, false, true, 6},
       }) {
    // The run before has changed the device and its versions, so every case starts from a new one.
    RecreatePartitioned();
    std::vector<Record> records = records_;
    if (c.shape != nullptr) c.shape(&records);
    std::string bytes = PackageBytes(records);
    // Four heads and the first three payloads bring the file to the start of the Kernel payload;
    // 5000 bytes of it are kept.
    if (c.cut) bytes.resize(kPackageHeaderBytes + 4 * kRecordHeadBytes + 68 + 3000 + 700 + 5000);
    WriteFile("/mnt/updatesd/u.pkg", bytes);
    if (c.chvolt) WriteFile("/mnt/updatesd/chvolt.txt", "");
    // Planned before the run, because the run writes to the device and the plan must judge the
    // state that the run will find.
    const ToolRun plan = Updpkg("plan " + HostPath("/mnt/updatesd/u.pkg") + " " + Root());
    const CommandResult run =
        RunCommand(std::string(DEVSIM) + " run " + Root() + " 0 /mnt/updatesd/u.pkg --max-runs 1");
    // Two checks with different aims: the first that tool and updater agree, the second that the
    // shared answer is the right one and not a common mistake.
    EXPECT_EQ(plan.status, run.status) << c.name << "\n" << plan.out << run.out;
    EXPECT_EQ(plan.status, c.status) << c.name << "\n" << plan.out;
  }
}

// A package that the updater's check refuses: plan predicts the refusal
// before any module, in text and JSON, with the status and code of the run
// of an updater built with the same keys (none, or --key's).
TEST_F(UpdpkgDeviceTest, PlanPredictsTheRefusalOfThePackageCheck) {
  std::vector<TestRecord> records;
  for (const Record &r : records_) records.push_back({kModules[r.slot].tag, r.version, r.payload});
  std::string damaged = BuildPackage(records);
  damaged[damaged.size() - 10] ^= 0x01;  // in the file system's payload
  const TestPackageOptions signedBy22 = KeyedOptions(0x22);
  const std::string keyA = std::string(KEYS_DIR) + "/test-a.pub";
  struct Case {
    const char *name;
    std::string package;
    std::string keys;     // plan's --key options
    const char *updater;  // what devsim runs, or nullptr: no run to compare
    const char *outcome;  // part of the outcome line
  };
  const Case cases[] = {
      {"damaged", damaged, "", UPDATER_SIM,
       "outcome: failure: package damaged: entry 6 (fs): payload SHA-256 "},
      {"unsigned, with a key", BuildPackage(records), " --key " + keyA, UPDATER_SIM_KEY_A,
       "outcome: failure: package refused: the manifest is not signed; packages must be signed "
       "by key "},
      {"signed by another key", BuildPackage(records, signedBy22), " --key " + keyA,
       UPDATER_SIM_KEY_A, "outcome: failure: package refused: the signature matches none of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecreatePartitioned();
    WriteFile("/mnt/updatesd/u.pkg", c.package);
    // The key option, when there is one, begins with its own space, so the words plan and plan
    // --json can be put directly in front of these arguments.
    const std::string args = c.keys + " " + HostPath("/mnt/updatesd/u.pkg") + " " + Root();
    ToolRun plan = Updpkg("plan" + args);
    EXPECT_EQ(plan.status, 3) << plan.out;
    EXPECT_TRUE(Has(plan.out, c.outcome)) << plan.out;
    EXPECT_TRUE(Has(plan.out, ": the update fails before any module (code -21)")) << plan.out;
    EXPECT_TRUE(Has(plan.line["Boot"], "none: not reached, the package check fails")) << plan.out;
    const nlohmann::json j = Json(Updpkg("plan --json" + args).out);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["ending"], "failure");
    EXPECT_EQ(j["code"], kErrPackageDamaged);
    EXPECT_EQ(j["status"], 3);
    for (const nlohmann::json &m : j["modules"]) EXPECT_EQ(m["action"], "none") << m.dump();

    const CommandResult run = RunCommand(std::string(DEVSIM) + " run --updater " + c.updater + " " +
                                         Root() + " 0 /mnt/updatesd/u.pkg --max-runs 1");
    EXPECT_EQ(run.status, plan.status) << run.out;
  }
  // With the key that signed it, the same plan goes on to the modules.
  RecreatePartitioned();
  // The counterpart to the refusals: the package signed by 0x22, refused above under another key,
  // is accepted once its own key is given. The key file is written after the device is recreated,
  // as it lies in the device's folder.
  const PublicKey key = TestPublicKey(0x22);
  WriteFile("/key.pub", std::string("updpkg-public-key ed25519 ") +
                            HexText(key.bytes, sizeof key.bytes).text + "\n");
  WriteFile("/signed.pkg", BuildPackage(records, signedBy22));
  const ToolRun plan =
      Updpkg("plan --key " + HostPath("/key.pub") + " " + HostPath("/signed.pkg") + " " + Root());
  EXPECT_EQ(plan.status, 0) << plan.out;
}

// A fleet moved to a new key: a package signed by another key, re-signed by
// updpkg sign with the keyed updater's key, is accepted and written.
TEST_F(UpdpkgDeviceTest, AReSignedPackageIsWhatTheKeyedUpdaterTakes) {
  std::vector<TestRecord> records;
  for (const Record &r : records_) records.push_back({kModules[r.slot].tag, r.version, r.payload});
  WriteFile("/mnt/updatesd/old.pkg", BuildPackage(records, KeyedOptions(0x22)));
  const std::string card = HostPath("/mnt/updatesd/");
  const std::string run = std::string(DEVSIM) + " run --updater " + UPDATER_SIM_KEY_A + " " +
                          Root() + " 0 /mnt/updatesd/";
  EXPECT_EQ(RunCommand(run + "old.pkg --max-runs 1").status, 3);
  const ToolRun signedAnew = Updpkg("sign --sign " + std::string(KEYS_DIR) + "/test-a.sec " + card +
                                    "old.pkg " + card + "u.pkg");
  ASSERT_EQ(signedAnew.status, 0) << signedAnew.out;
  const CommandResult updated = RunCommand(run + "u.pkg --max-runs 1");
  EXPECT_EQ(updated.status, 0) << updated.out;
  EXPECT_TRUE(Has(updated.out, "package manifest: 6 records, digests match, signed by key "))
      << updated.out;
  EXPECT_TRUE(Has(updated.out, ".......Updating FileSystem...")) << updated.out;
}

}  // namespace

// What plan says the device already holds of each module it writes: the
// blocks whose SHA-256 the signed block table lists, as the updater's
// medium pass finds them, and so what the run writes.
struct HeldCase {
  const char *name;
  bool updated;         // the device holds the package's modules first
  int64_t kernelByte;   // one byte of the Kernel changed on the device, or -1
  int64_t fsByte;       // likewise of the file system
  bool movePartition2;  // the device's table puts partition 2 elsewhere
  bool keyed;           // as an updater with keys (its check before the partition step)
  int64_t kernelHeld, fsHeld;
  const char *fsWhole;  // why the file system is written whole, or nullptr
};

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kHeldKernel = 2 * kMiB + 1000, kHeldFs = 3 * kMiB - 100;

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class PlanHeld : public UpdpkgDeviceTest, public testing::WithParamInterface<HeldCase> {};

TEST_P(PlanHeld, CountsTheBlocksTheDeviceHolds) {
  const HeldCase &c = GetParam();
  const std::vector<Record> plain = {{kSlotKernel, 3, Payload(kHeldKernel, 3)},
                                     {kSlotFileSystem, 4, Payload(kHeldFs, 5)}};
  if (c.updated) Update(SavePackage("plain.pkg", plain), plain);
  const uint64_t kernelAt = kEnd - 0x1501000, fsAt = kPart2Start * 512;
  if (c.kernelByte >= 0) {
    WriteImage(kernelAt + c.kernelByte,
               std::string(1, static_cast<char>(~plain[0].payload[c.kernelByte])));
  }
  if (c.fsByte >= 0) {
    WriteImage(fsAt + c.fsByte, std::string(1, static_cast<char>(~plain[1].payload[c.fsByte])));
  }
  if (c.movePartition2) {
    const uint32_t first = static_cast<uint32_t>(kPart2Start + 2048);
    std::string le(4, '\0');
    for (int k = 0; k < 4; ++k) le[k] = static_cast<char>(first >> (8 * k));
    WriteImage(kMbrFirstEntryAt + kMbrEntryBytes + 8, le);
  }
  std::vector<TestRecord> records;
  for (const Record &r : plain) records.push_back({kModules[r.slot].tag, r.version, r.payload});
  const PublicKey key = TestPublicKey(0x22);
  WriteFile("/key.pub", std::string("updpkg-public-key ed25519 ") +
                            HexText(key.bytes, sizeof key.bytes).text + "\n");
  WriteFile("/s.pkg", BuildPackage(records, KeyedOptions(0x22)));
  const std::string args = HostPath("/s.pkg") + " " + HostPath(kDiskDevice);
  const std::string keyed = c.keyed ? "--key " + HostPath("/key.pub") + " " : "";
  const ToolRun plan = Updpkg("plan --json " + keyed + args);
  ASSERT_EQ(plan.status, 0) << plan.out;
  const nlohmann::json j = Json(plan.out);
  ASSERT_FALSE(j.is_discarded()) << plan.out;
  std::map<std::string, nlohmann::json> by;
  for (const nlohmann::json &m : j["modules"]) by[m["module"]] = m;
  EXPECT_EQ(by["Kernel"]["heldBytes"], c.kernelHeld) << plan.out;
  EXPECT_EQ(by["Kernel"]["writeBytes"], kHeldKernel - c.kernelHeld);
  EXPECT_EQ(by["FileSystem"]["heldBytes"], c.fsHeld) << plan.out;
  EXPECT_EQ(by["FileSystem"]["writeBytes"], kHeldFs - c.fsHeld);
  EXPECT_EQ(by["FileSystem"]["writtenWhole"],
            c.fsWhole != nullptr ? nlohmann::json(c.fsWhole) : nlohmann::json(nullptr));
  EXPECT_EQ(by["Kernel"]["writtenWhole"], nullptr);
  EXPECT_EQ(by["Logo"]["heldBytes"], nullptr) << "not written: nothing to count";
  // The text says the same in its columns: module, size, versions, held, write.
  ToolRun text = Updpkg("plan " + keyed + args);
  std::istringstream row(text.line["Kernel"]);
  std::vector<std::string> words(6);
  for (std::string &w : words) row >> w;
  EXPECT_EQ(words[4], std::to_string(c.kernelHeld)) << text.out;
  EXPECT_EQ(words[5], std::to_string(kHeldKernel - c.kernelHeld)) << text.out;
  EXPECT_EQ(Has(text.out, "FileSystem: nothing held, written whole: "), c.fsWhole != nullptr)
      << text.out;
}

constexpr const char *kMoved = "partition 2 is not yet where the partition step puts it";

INSTANTIATE_TEST_SUITE_P(
    Updpkg, PlanHeld,
    testing::Values(HeldCase{"Equal", true, -1, -1, false, true, kHeldKernel, kHeldFs, nullptr},
                    HeldCase{"FirstBlockDiffers", true, 5, -1, false, true, kHeldKernel - kMiB,
                             kHeldFs, nullptr},
                    HeldCase{"MiddleBlockDiffers", true, -1, kMiB + 7, false, true, kHeldKernel,
                             kHeldFs - kMiB, nullptr},
                    HeldCase{"LastBlockDiffers", true, kHeldKernel - 1, kHeldFs - 1, false, true,
                             2 * kMiB, 2 * kMiB, nullptr},
                    HeldCase{"Blank", false, -1, -1, false, true, 0, 0, nullptr},
                    HeldCase{"Partition2ElsewhereKeyed", true, -1, -1, true, true, kHeldKernel, 0,
                             kMoved},
                    // Without keys the partition step lays the table before the check.
                    HeldCase{"Partition2ElsewhereUnkeyed", true, -1, -1, true, false, kHeldKernel,
                             kHeldFs, nullptr}),
    [](const testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// Without a block table the medium is not compared: all of it is written.
TEST_F(UpdpkgDeviceTest, PlanWritesWholeWithoutABlockTable) {
  const std::vector<Record> plain = {{kSlotKernel, 3, Payload(5000, 3)}};
  const std::string package = SavePackage("plain.pkg", plain);
  Update(package, plain);
  const nlohmann::json j = Json(Plan(package, " --json").out);
  ASSERT_FALSE(j.is_discarded());
  for (const nlohmann::json &m : j["modules"]) {
    if (m["module"] != "Kernel") continue;
    EXPECT_EQ(m["heldBytes"], 0);
    EXPECT_EQ(m["writeBytes"], 5000);
    EXPECT_EQ(m["writtenWhole"], "no block table in the package");
  }
  EXPECT_TRUE(Has(Plan(package).out,
                  "Kernel: nothing held, written whole: no block table in the package\n"));
}
