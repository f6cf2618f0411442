// The module update sequence on the simulated device: what each kind of run
// writes, records and runs. Update ends the process itself at the first-stage
// stop and at the wrong-package restart, so every run happens in a forked
// child; the device directory keeps what it did.
#include "updater/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/le.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "sim/sim.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tests/unit/common/package_builder.h"
#include "tests/unit/common/sim_fixture.h"
#include "tests/unit/common/test_bytes.h"
#include "updater/update_rules.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t kSectors = kOlderDeviceSectors;
constexpr char kPackage[] = "/mnt/updatesd/update.pkg";
// The child's exit status when Update returned (its result is in a file).
constexpr int kReturned = 42;

const std::string kFlagOne = std::string("0\techo 1 > ") + kRebootFlagFile;
const std::string kFlagZero = std::string("0\techo 0 > ") + kRebootFlagFile;
const std::string kReboot = "0\treboot";

struct Outcome {
  bool returned = false;  // false: the process ended inside Update
  int status = -1;        // the exit status when it ended there
  int result = 0;         // Update's result when it returned
  std::string out;        // what it printed
};

class UpdateTest : public OlderDeviceTest {
 protected:
  // The device as the run leaves it before the update: partitioned, the
  // store loaded. `faults` is the fault plan, or "".
  void Prepare(const std::vector<PackageRecord> &records, const std::string &faults = "") {
    RecreatePartitioned();
    // As a run after a first-stage restart finds it, so that both echoes show.
    WriteFile(kRebootFlagFile, "1\n");
    if (!faults.empty()) WriteFile("/faults", faults);
    WriteFile(kPackage, PackageBytes(records));
    sim::Restart();
    delete g_builtinInfo;
    g_builtinInfo = new BuiltinInfoGetter();
    CapturedStdout([] { g_builtinInfo->Init(kSectors); });
  }

  void TearDown() override {
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    OlderDeviceTest::TearDown();
  }

  Outcome Run(int factoryMode, const char *package = kPackage) {
    const std::string outFile = HostPath("/update.out");
    const std::string resultFile = HostPath("/update.result");
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
      const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(1);
      setvbuf(stdout, nullptr, _IOLBF, 0);  // as the run has it
      const int result = Update(factoryMode, package);
      fflush(stdout);
      FILE *f = fopen(resultFile.c_str(), "w");
      if (f == nullptr) _exit(1);
      fprintf(f, "%d", result);
      fclose(f);
      _exit(kReturned);
    }
    Outcome o;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      ADD_FAILURE() << "the update's process did not exit";
      return o;
    }
    o.returned = WEXITSTATUS(status) == kReturned;
    o.status = WEXITSTATUS(status);
    if (o.returned) o.result = std::atoi(ReadFile("/update.result").c_str());
    o.out = ReadFile("/update.out");
    return o;
  }

  // The versions the version block holds on the medium, in slot order.
  std::vector<int> RecordedVersions() {
    const std::string block =
        ReadImage(SectorBeforeEnd(kSectors, kVersionBlockSectorsBeforeEnd), kVersionBlockBytes);
    std::vector<int> versions;
    for (int slot = 0; slot < kModuleCount; ++slot) {
      const auto *entry = reinterpret_cast<const unsigned char *>(block.data()) + 8 * slot;
      versions.push_back(static_cast<int32_t>(GetLe32(entry + 4)));
    }
    return versions;
  }

  // The slots whose region holds exactly their record's payload.
  std::vector<int> Written(const std::vector<PackageRecord> &records) {
    std::vector<int> slots;
    for (const PackageRecord &r : records) {
      const ModuleInfo &m = kModules[r.slot];
      const uint64_t at = m.slot == kSlotFileSystem
                              ? uint64_t{PartitionLayout(kSectors).part[1].first} * kSectorSize
                              : RegionStart(kSectors, m.distance);
      if (ReadImage(at, r.payload.size()) == r.payload) slots.push_back(r.slot);
    }
    return slots;
  }
};

// Device: every version 1, project PROJ-A.
const PackageRecord kSameOEM = {kSlotOEMInfo, 1, OEMData("PROJ-A")};
const PackageRecord kOtherOEM = {kSlotOEMInfo, 2, OEMData("PROJ-B")};
PackageRecord Module(int slot, int version, size_t size = 3000) {
  return {slot, version, Payload(size, slot + 10 * version)};
}

struct SequenceCase {
  const char *name;
  int factoryMode;
  std::vector<PackageRecord> records;
  std::string faults;
  bool returns;  // false: ends the process with status 0
  int result;    // when it returns
  std::vector<int> written;
  Lines commands;
  bool recorded;     // the version block holds the written modules' versions
  std::string flag;  // the reboot flag file afterwards
  Lines printed;     // lines of the transcript, among others
};

TEST_F(UpdateTest, EachKindOfRunWritesRecordsAndRunsWhatItMust) {
  const uint32_t hardRoom = kModules[kSlotHardInfo].regionLength;
  const SequenceCase cases[] = {
      {"equal versions skip, presence writes, a changed HardInfo writes, no restart",
       0,
       {kSameOEM, Module(kSlotBoot, 1), Module(kSlotHardInfo, 2), Module(kSlotKernel, 1),
        Module(kSlotLogo, 1), Module(kSlotFileSystem, 1, 0x40000 + 77)},
       "",
       true,
       1,
       {kSlotHardInfo, kSlotKernel, kSlotLogo, kSlotFileSystem},
       {kFlagZero},
       true,
       "0\n",
       {"No data or Boot isnt changed,dont update.", "......... Updating hardinfo...",
        "No data or RecKernel isnt changed,dont update.", "........Updating Kernel...",
        "......Updating Version..."}},
      {"a changed Boot stops the run after the first stage",
       0,
       {kSameOEM, Module(kSlotBoot, 2), Module(kSlotHardInfo, 2), Module(kSlotKernel, 1)},
       "",
       false,
       0,
       {kSlotBoot, kSlotHardInfo},
       {kFlagOne, kReboot},
       true,
       "1\n",
       {"Updating boot...", "Updating Version..."}},
      {"a changed RecFileSystem stops it too",
       0,
       {Module(kSlotRecFileSystem, 3), Module(kSlotLogo, 2)},
       "",
       false,
       0,
       {kSlotRecFileSystem},
       {kFlagOne, kReboot},
       true,
       "1\n",
       {"..........Updating RecFileSystem..."}},
      {"factory mode writes everything present in one run, without a project test",
       1,
       {kOtherOEM, Module(kSlotBoot, 1), Module(kSlotRecKernel, 2), Module(kSlotKernel, 1)},
       "",
       true,
       1,
       {kSlotOEMInfo, kSlotBoot, kSlotRecKernel, kSlotKernel},
       {kFlagZero},
       true,
       "0\n",
       {"..........Updating OEMinfo...", "Updating boot...", "......Updating Version..."}},
      {"another project's package restarts before any module",
       0,
       {kOtherOEM, Module(kSlotBoot, 2), Module(kSlotKernel, 1)},
       "",
       false,
       0,
       {},
       {kReboot},
       false,
       "1\n",
       {"update pacakage has oeminfo", "Wrong update package!"}},
      {"a module too large for its region fails the update with the writer's code",
       0,
       {Module(kSlotBoot, 2), Module(kSlotHardInfo, 2, hardRoom + 1), Module(kSlotKernel, 1)},
       "",
       true,
       kErrModuleTooLarge,
       {kSlotBoot},
       {},
       false,
       "1\n",
       {"......... Updating hardinfo..."}},
      {"a read-back that differs fails the update with the writer's code",
       0,
       {Module(kSlotLogo, 2, 5000)},
       "corrupt-readback-of-write 3\n",
       true,
       kErrDataNotSame,
       {},
       {kFlagZero},
       false,
       "0\n",
       {".......Updating Logo..."}},
  };
  for (const SequenceCase &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.records, c.faults);
    const std::vector<int> before = RecordedVersions();
    const Outcome o = Run(c.factoryMode);

    EXPECT_EQ(o.returned, c.returns) << o.out;
    if (c.returns) {
      EXPECT_EQ(o.result, c.result);
    } else {
      EXPECT_EQ(o.status, 0);
    }
    EXPECT_EQ(Written(c.records), c.written);
    EXPECT_EQ(LogLines("commands"), c.commands);
    EXPECT_EQ(ReadFile(kRebootFlagFile), c.flag);
    std::vector<int> expected = before;
    if (c.recorded) {
      for (const PackageRecord &r : c.records) {
        for (int slot : c.written) {
          if (slot == r.slot) expected[slot] = r.version;
        }
      }
    }
    EXPECT_EQ(RecordedVersions(), expected);
    for (const std::string &line : c.printed) {
      EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << line << "\n" << o.out;
    }
  }
}

TEST_F(UpdateTest, TheFirstStageStopRecordsSetsTheFlagAndSyncsBeforeTheRestart) {
  Prepare({Module(kSlotBoot, 2), Module(kSlotKernel, 2)});
  const Outcome o = Run(0);
  ASSERT_FALSE(o.returned);
  // Nothing of the second stage: no section of it is even shown.
  EXPECT_EQ(o.out.find("[ Kernel  ]"), std::string::npos) << o.out;
  const Lines events = LogLines("events");
  const auto at = [&](const std::string &prefix) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int flag = at("system echo 1 > ");
  const int sync = at("sync");
  const int reboot = at("system reboot");
  ASSERT_GE(flag, 0);
  EXPECT_LT(flag, sync);
  EXPECT_LT(sync, reboot);
  EXPECT_EQ(reboot, static_cast<int>(events.size()) - 1);
}

TEST_F(UpdateTest, APackageThatCannotBeOpenedTouchesNothing) {
  Prepare({Module(kSlotKernel, 2)});
  const Outcome o = Run(0, "/mnt/updatesd/none.pkg");
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, kErrPackageOpen);
  EXPECT_TRUE(LogLines("commands").empty());
  EXPECT_EQ(RecordedVersions(), std::vector<int>(kModuleCount, 1));
}

// A medium that fails at any point of any module's region: the update ends
// with the mismatch code and records no version, so that the next runs, on a
// good medium, write the module again and record it. A medium that stores
// other bytes than the cache holds is seen only by the read from the medium.
TEST_F(UpdateTest, AMediumFaultInAnyRegionRecordsNothingAndTheNextRunsRepairIt) {
  const char *const faults[] = {"corrupt-readback-of-write", "refuse-write",
                                "medium-corrupts-write"};
  // Every module, each of three chunks or two (OEMInfo's region holds two), in
  // the order a factory run writes them.
  std::vector<PackageRecord> records;
  for (const UpdateStep &step : kUpdateSteps) {
    if (step.slot == kSlotOEMInfo) {
      records.push_back({kSlotOEMInfo, 2, OEMData("PROJ-A") + Payload(1000 - 68, 7)});
    } else {
      const size_t chunk = static_cast<size_t>(kModules[step.slot].chunkSize);
      records.push_back(Module(step.slot, 2, 2 * chunk + chunk / 3));
    }
  }
  const auto powerOn = [&] {
    remove(HostPath("/faults").c_str());
    sim::Restart();
    delete g_builtinInfo;
    g_builtinInfo = new BuiltinInfoGetter();
    CapturedStdout([] { g_builtinInfo->Init(kSectors); });
  };

  int writesBefore = 0;  // device writes of the modules before this one
  for (size_t m = 0; m < records.size(); ++m) {
    const int chunkSize = kModules[records[m].slot].chunkSize;
    // Boot is written in one write.
    const int chunks = records[m].slot == kSlotBoot
                           ? 1
                           : static_cast<int>((records[m].payload.size() + chunkSize - 1) /
                                              static_cast<size_t>(chunkSize));
    const int write = writesBefore + (chunks + 1) / 2;  // its middle chunk, or its first of two
    for (const char *fault : faults) {
      const std::string plan = std::string(fault) + " " + std::to_string(write) + "\n";
      SCOPED_TRACE(std::string(kModules[records[m].slot].name) + ": " + plan);
      Prepare(records, plan);
      const Outcome failed = Run(1);
      ASSERT_TRUE(failed.returned) << failed.out;
      EXPECT_EQ(failed.result, kErrDataNotSame);
      EXPECT_NE(failed.out.find("!!!!!!!!!  ERROR : data not same !!!!!"), std::string::npos);
      EXPECT_EQ(failed.out.find("Updating Version..."), std::string::npos);
      EXPECT_EQ(RecordedVersions(), std::vector<int>(kModuleCount, 1));
      std::vector<int> earlier;
      for (size_t e = 0; e < m; ++e) earlier.push_back(records[e].slot);
      std::vector<int> written = Written(records);
      written.erase(std::remove(written.begin(), written.end(), records[m].slot), written.end());
      EXPECT_EQ(written, earlier) << "the modules before it stay written, none after it is";

      // A normal update on a good medium: the first stage, its restart, the second.
      powerOn();
      const Outcome first = Run(0);
      EXPECT_FALSE(first.returned) << first.out;
      powerOn();
      const Outcome second = Run(0);
      ASSERT_TRUE(second.returned) << second.out;
      EXPECT_EQ(second.result, 1);
      std::vector<int> all;
      for (const PackageRecord &r : records) all.push_back(r.slot);
      EXPECT_EQ(Written(records), all);
      EXPECT_EQ(RecordedVersions(), std::vector<int>(kModuleCount, 2));
    }
    writesBefore += chunks;
  }
}

// A card that gives the true bytes to the package check and others to every
// later read: the writer checks what it read for writing against the
// manifest before it writes any of it, so the module's region keeps its old
// bytes and nothing is recorded.
TEST_F(UpdateTest, APackageThatReadsOtherwiseAfterItsCheckIsNeverWritten) {
  const PackageRecord kernel = Module(kSlotKernel, 2, 20000);
  TestPackageOptions blocks;
  blocks.blockDigests = true;
  const struct {
    const char *name;
    TestPackageOptions options;
    const char *part;
  } cases[] = {{"entries only", TestPackageOptions(), "the payload"},
               {"block digests", blocks, "block 0"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare({kernel}, std::string("rereads-differ ") + kPackage + "\n");
    WriteFile(kPackage, BuildPackage({{kModules[kSlotKernel].tag, 2, kernel.payload}}, c.options));
    const uint64_t at = RegionStart(kSectors, kModules[kSlotKernel].distance);
    const std::string old = ReadImage(at, kernel.payload.size());
    const Outcome o = Run(1);
    ASSERT_TRUE(o.returned) << o.out;
    EXPECT_NE(o.out.find("package manifest: 1 record"), std::string::npos) << o.out;
    EXPECT_EQ(o.result, kErrPackageDamaged);
    EXPECT_NE(o.out.find(std::string("package damaged: Kernel: ") + c.part +
                         " read for writing has SHA-256 "),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("Updating Version..."), std::string::npos);
    EXPECT_TRUE(ReadImage(at, kernel.payload.size()) == old) << "unchecked bytes on the medium";
    EXPECT_EQ(RecordedVersions(), std::vector<int>(kModuleCount, 1));
  }
}

// Another opener holds the disk, so only flushes put writes on the medium, and
// a cut loses every unflushed one. Cut at every flush of a first stage: a
// version on the medium is never newer than its module's data there, and
// once the reboot flag says the first stage is done, its versions are on the
// medium (the version block is flushed before the flag is written).
TEST_F(UpdateTest, ACutAtAnyFlushLeavesNoVersionAheadOfItsDataNorAFlagAheadOfTheVersions) {
  const std::vector<PackageRecord> records = {Module(kSlotBoot, 2), Module(kSlotKernel, 2)};
  bool cutAfterTheVersionBlock = false;
  int flush = 1;
  for (;; ++flush) {
    SCOPED_TRACE("cut at flush " + std::to_string(flush));
    Prepare(records, "held-open /dev/mmcblk0\npower-cut-cache lost\npower-cut-at-flush " +
                         std::to_string(flush) + "\n");
    WriteFile(kRebootFlagFile, "0\n");
    const Outcome o = Run(0);
    ASSERT_FALSE(o.returned) << o.out;
    const std::vector<int> versions = RecordedVersions();
    const std::vector<int> written = Written(records);
    const bool bootWritten = std::count(written.begin(), written.end(), kSlotBoot) == 1;
    EXPECT_TRUE(versions[kSlotBoot] == 1 || bootWritten) << "Boot recorded, its data lost";
    EXPECT_EQ(versions[kSlotKernel], 1);
    if (ReadFile(kRebootFlagFile) == "1\n") {
      EXPECT_EQ(versions[kSlotBoot], 2) << "the flag is set, the versions are lost";
    }
    if (o.status != sim::kPowerCutStatus) break;  // the cut came after the restart
    cutAfterTheVersionBlock |= o.out.find("Updating Version...") != std::string::npos;
    ASSERT_LT(flush, 100);
  }
  EXPECT_TRUE(cutAfterTheVersionBlock);
}

}  // namespace
