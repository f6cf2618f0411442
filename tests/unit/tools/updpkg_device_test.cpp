// updpkg plan and verify on a simulated device that the product's own writer
// has updated. The tool runs as its own process on the device's image.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/package_format.h"
#include "partition/layout.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/common/test_bytes.h"

namespace {

constexpr uint32_t kSectors = 2097152;  // 1 GiB
constexpr uint64_t kEnd = uint64_t{kSectors} * 512;
constexpr uint64_t kPart2Start = PartitionLayout(kSectors).part[1].first;

using Record = PackageRecord;

struct ToolRun {
  int status;
  std::string out;
  // The plan or verify line of each module, by name.
  std::map<std::string, std::string> line;
};

class UpdpkgDeviceTest : public SimDeviceTest {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = kSectors;
    for (int &v : o.versions) v = 1;
    o.project = "PROJ-A";
    return o;
  }
  void SetUp() override {
    SimDeviceTest::SetUp();
    WriteImage(0, Partition2Mbr(kSectors));
    sim::Restart();
    records_ = {
        {kSlotOEMInfo, 2, OEMData("PROJ-A")}, {kSlotBoot, 1, Payload(3000, 1)},
        {kSlotHardInfo, 2, Payload(700, 2)},  {kSlotKernel, 3, Payload(100000, 3)},
        {kSlotLogo, 1, Payload(5000, 4)},     {kSlotFileSystem, 4, Payload(0x40000 + 999, 5)},
    };
  }

  std::string SavePackage(const std::string &name, const std::vector<Record> &records) {
    WriteFile("/" + name, PackageBytes(records));
    return HostPath("/" + name);
  }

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
  ToolRun Plan(const std::string &package, const char *extra = "") {
    return Updpkg("plan " + package + " " + HostPath(kDiskDevice) + extra);
  }
  ToolRun Verify(const std::string &package) {
    return Updpkg("verify " + package + " " + HostPath(kDiskDevice));
  }

  // What an update run does for each record, with the product's writer:
  // write it, then record its version.
  void Update(const std::string &package, const std::vector<Record> &records) {
    BuiltinInfoGetter store;
    FILE *in = fopen(package.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    fflush(stdout);
    testing::internal::CaptureStdout();
    store.Init(kSectors);
    long offset = kPackageHeaderBytes;
    for (const Record &r : records) {
      offset += kRecordHeadBytes;
      fseek(in, offset, SEEK_SET);
      EXPECT_EQ(store.UpdateModule(kModules[r.slot], in, static_cast<int>(r.payload.size())), 1)
          << kModules[r.slot].name;
      store.SetVersion(r.slot, r.version);
      offset += static_cast<long>(r.payload.size());
    }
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

TEST_F(UpdpkgDeviceTest, VerifyAcceptsWhatTheWriterWroteAndPointsAtTheFirstDifference) {
  const std::string package = SavePackage("pkg.bin", records_);
  ToolRun before = Verify(package);
  EXPECT_EQ(before.status, 3) << before.out;

  Update(package, records_);
  ToolRun after = Verify(package);
  EXPECT_EQ(after.status, 0) << after.out;
  for (const Record &r : records_) EXPECT_TRUE(Has(after.line[kModules[r.slot].name], " ok"));
  EXPECT_TRUE(Has(after.line["RecKernel"], "absent from the package"));

  // One byte of the Kernel region and one of the file system, changed.
  const uint64_t kernelAt = kEnd - 0x1501000;
  WriteImage(kernelAt + 1234, std::string(1, static_cast<char>(~records_[3].payload[1234])));
  WriteImage(kPart2Start * 512 + 0x40000 + 7,
             std::string(1, static_cast<char>(~records_[5].payload[0x40000 + 7])));
  ToolRun broken = Verify(package);
  EXPECT_EQ(broken.status, 3);
  EXPECT_TRUE(Has(broken.line["Kernel"], "differs at byte 1234 ")) << broken.out;
  EXPECT_TRUE(Has(broken.line["FileSystem"], "differs at byte 262151 ")) << broken.out;
  EXPECT_TRUE(Has(broken.line["Logo"], " ok")) << broken.out;
}

TEST_F(UpdpkgDeviceTest, PlanFollowsTheRulesAndChangesNothing) {
  const std::string package = SavePackage("pkg.bin", records_);
  const std::string image = ReadImage(kEnd - 0x1701000, 0x1701000);
  ToolRun plan = Plan(package);
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_TRUE(Has(plan.line["OEMInfo"], "write: OEM project test: \"PROJ-A\" matches"));
  EXPECT_TRUE(Has(plan.line["Boot"], "skip: version rule")) << plan.out;
  EXPECT_TRUE(Has(plan.line["HardInfo"], "write: version rule"));
  EXPECT_TRUE(Has(plan.line["RecKernel"], "skip: presence"));
  EXPECT_TRUE(Has(plan.line["Kernel"], "write: presence rule"));
  EXPECT_TRUE(Has(plan.line["Logo"], "write: presence rule")) << "versions equal, still written";
  EXPECT_TRUE(Has(plan.out, "outcome: 5 module(s) written"));
  EXPECT_TRUE(ReadImage(kEnd - 0x1701000, 0x1701000) == image);

  // After that update the first stage has nothing left to do.
  std::vector<Record> written;
  for (const Record &r : records_) {
    if (r.slot != kSlotBoot) written.push_back(r);
  }
  Update(package, written);
  ToolRun again = Plan(package);
  EXPECT_TRUE(Has(again.line["OEMInfo"], "skip: OEM project test")) << again.out;
  EXPECT_TRUE(Has(again.line["HardInfo"], "skip: version rule"));
  EXPECT_TRUE(Has(again.line["FileSystem"], "write: presence rule"));
}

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
  EXPECT_TRUE(Has(factory.line["RecKernel"], "skip: presence"));
}

TEST_F(UpdpkgDeviceTest, PlanAppliesTheOEMProjectTest) {
  struct Case {
    const char *deviceProject;
    const char *packageProject;
    const char *mode;
    const char *oemLine;
    const char *outcome;
  };
  const Case cases[] = {
      {"PROJ-A", "PROJ-B", "", "stop: wrong package", "wrong-package restart"},
      {"PROJ-A", "PROJ-B", " --factory", "write: factory mode", "module(s) written"},
      {"FACTORY_SMT", "PROJ-B", "", "write: OEM project test: device is \"FACTORY_SMT\"",
       "module(s) written"},
      // Case matters.
      {"proj-b", "PROJ-B", "", "stop: wrong package", "wrong-package restart"},
  };
  for (const Case &c : cases) {
    devsim::DeviceOptions o = Options();
    o.project = c.deviceProject;
    Recreate(o);
    records_[0].payload = OEMData(c.packageProject);
    const std::string package = SavePackage("pkg.bin", records_);
    ToolRun plan = Plan(package, c.mode);
    EXPECT_TRUE(Has(plan.line["OEMInfo"], c.oemLine)) << plan.out;
    EXPECT_TRUE(Has(plan.out, c.outcome)) << plan.out;
    if (Has(c.outcome, "wrong")) {
      EXPECT_TRUE(Has(plan.line["Kernel"], "skip: wrong package"));
    }
  }
}

TEST_F(UpdpkgDeviceTest, PlanFlagsAModuleTooLargeForItsRegion) {
  records_[2].payload = Payload(1490 * 512 + 1, 9);  // HardInfo
  const std::string package = SavePackage("pkg.bin", records_);
  ToolRun plan = Plan(package);
  EXPECT_TRUE(Has(plan.line["HardInfo"], "fail: longer than its region of 762880 bytes"))
      << plan.out;
  EXPECT_TRUE(Has(plan.line["Kernel"], "not reached"));
  EXPECT_TRUE(Has(plan.out, "outcome: the update fails"));
}

TEST_F(UpdpkgDeviceTest, BadArgumentsAreAUsageError) {
  EXPECT_EQ(Updpkg("plan only-one").status, 2);
  EXPECT_EQ(Updpkg("verify a b --factory").status, 2);
  EXPECT_EQ(Updpkg("verify " + HostPath("/missing") + " " + HostPath(kDiskDevice)).status, 1);
}

}  // namespace
