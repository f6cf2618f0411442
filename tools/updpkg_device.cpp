// updpkg plan and updpkg verify: a package beside a device image.
//
// plan runs the product's own store (BuiltinInfoGetter) on the image through
// the read-only platform of tools/image_os.cpp, so that it reads the version
// block and OEM record exactly as the updater would. verify reads the image
// itself and compares it with the payloads the product's reader finds.
#include "tools/updpkg_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/results.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/image_os.h"
#include "updater/update_rules.h"

namespace {

// The product's store and reader log their work; a tool shows its own table.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A text that ends at its first NUL or at the end of its field.
std::string BoundedText(const char *bytes, size_t field) {
  return std::string(bytes, strnlen(bytes, field));
}

// The project name at byte 4 of a package's OEM info data of `size` bytes.
std::string PackageProject(const char *data, int size) {
  if (data == nullptr || size <= 4) return "";
  return BoundedText(data + 4,
                     std::min(static_cast<size_t>(size) - 4, sizeof(OEMInfoModule::project)));
}

bool ImageSectors(const char *image, uint32_t *sectors) {
  struct stat st;
  if (::stat(image, &st) != 0) return false;
  const uint64_t count = static_cast<uint64_t>(st.st_size) / kSectorSize;
  *sectors = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  return true;
}

bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file) {
  file->reset(::fopen(path, "rb"));
  if (!*file) {
    fprintf(stderr, "updpkg: cannot open package %s\n", path);
    return false;
  }
  QuietStdout quiet;
  reader->Init(file->get());
  return true;
}

// Arguments after the command's own name: two paths, and for plan --factory.
bool ParseArgs(int argc, char **argv, bool allowFactory, const char **package, const char **image,
               bool *factory) {
  std::vector<const char *> paths;
  *factory = false;
  for (int i = 1; i < argc; ++i) {
    if (allowFactory && std::strcmp(argv[i], "--factory") == 0) {
      *factory = true;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2) return false;
  *package = paths[0];
  *image = paths[1];
  return true;
}

// ---- plan ----------------------------------------------------------------

struct Decision {
  bool write = false;
  std::string reason;
};

std::string Versions(int builtin, int package) {
  return "built-in " + std::to_string(builtin) + ", package " + std::to_string(package);
}

// The decisions are the updater's own; the reasons explain them.
Decision VersionRule(int size, bool factory, int builtin, int package) {
  const bool write = DecideByVersion(UpdateRule::kVersion, factory, size, builtin, package) ==
                     UpdateDecision::kWrite;
  if (size < 1) return {write, "presence: no data in the package"};
  if (factory) return {write, "factory mode: written whenever present"};
  return {write, "version rule: " + Versions(builtin, package) + (write ? " differ" : " equal")};
}

Decision PresenceRule(int size) {
  const bool write =
      DecideByVersion(UpdateRule::kPresence, 0, size, 0, 0) == UpdateDecision::kWrite;
  return {write,
          write ? "presence rule: written whenever present" : "presence: no data in the package"};
}

// OEMInfo decides also whether the package fits the device at all.
Decision OEMRule(int size, bool factory, int builtin, int package, const OEMInfoModule &record,
                 const UpdatePackageInfoGetter &reader, bool *wrongPackage) {
  const OEMDecision d = DecideOEM(factory, size, builtin, package, record, reader.GetOEMInfoData());
  const bool write = d.decision == UpdateDecision::kWrite;
  *wrongPackage = d.decision == UpdateDecision::kWrongPackage;
  if (size < 1) return {write, "presence: no OEM info in the package"};
  if (factory) return {write, "factory mode: written whenever present, no project test"};
  if (!d.projectTested) {
    return {write, "OEM project test: the package's OEM info is not loaded, package accepted"};
  }
  const std::string device = BoundedText(record.project, sizeof(record.project));
  const std::string project = PackageProject(reader.GetOEMInfoData(), size);
  if (*wrongPackage) {
    return {write, "OEM project test: device \"" + device + "\", package \"" + project + "\""};
  }
  if (write && device != project) {
    return {write, "OEM project test: device is \"FACTORY_SMT\", written whatever the versions"};
  }
  return {write, "OEM project test: \"" + project + "\" matches; " +
                     VersionRule(size, false, builtin, package).reason};
}

// The update's own walk, told row by row: each step's decision with the
// reason for it. A write that the writer would refuse ends the walk as the
// writer's failure would.
class PlanWalker final : public UpdateWalker {
 public:
  PlanWalker(bool factory, uint32_t sectors, const UpdatePackageInfoGetter &reader,
             const BuiltinInfoGetter &store, const OEMInfoModule &oemRecord)
      : factory_(factory),
        sectors_(sectors),
        reader_(reader),
        store_(store),
        oemRecord_(oemRecord) {}

  void BeginStage(const UpdateStage &) override {}

  UpdateDecision Decide(int index) override {
    const UpdateStep &step = kUpdateSteps[index];
    const UpdatePackageInfoGetter::Package &record = reader_.GetRecord(step.slot);
    const int builtin = store_.GetVersion(step.slot);
    bool wrongPackage = false;
    switch (step.rule) {
      case UpdateRule::kOEM:
        decision_ = OEMRule(record.size, factory_, builtin, record.version, oemRecord_, reader_,
                            &wrongPackage);
        break;
      case UpdateRule::kVersion:
        decision_ = VersionRule(record.size, factory_, builtin, record.version);
        break;
      case UpdateRule::kPresence:
        decision_ = PresenceRule(record.size);
        break;
    }
    if (wrongPackage) {
      Row(index, "stop", "wrong package, " + decision_.reason);
      return UpdateDecision::kWrongPackage;
    }
    return decision_.write ? UpdateDecision::kWrite : UpdateDecision::kSkip;
  }

  void Skip(int index) override { Row(index, "skip", decision_.reason); }

  int Write(int index) override {
    const ModuleInfo &module = kModules[kUpdateSteps[index].slot];
    // The repartitioning step of every run lays partition 2 out before the
    // module update, whatever the image's table says now.
    const uint64_t limit = module.regionLength != 0
                               ? module.regionLength
                               : uint64_t{PartitionLayout(sectors_).part[1].count} * kSectorSize;
    if (static_cast<uint64_t>(reader_.GetRecord(module.slot).size) > limit) {
      Row(index, "fail", "longer than its region of " + std::to_string(limit) + " bytes: refused");
      return kErrModuleTooLarge;
    }
    Row(index, "write", decision_.reason);
    return 1;
  }

  void Row(int index, const char *verb, const std::string &reason) const {
    const int slot = kUpdateSteps[index].slot;
    const UpdatePackageInfoGetter::Package &record = reader_.GetRecord(slot);
    printf("%-14s %10d %10d %10d  %s: %s\n", kModules[slot].name, record.size, record.version,
           store_.GetVersion(slot), verb, reason.c_str());
  }

 private:
  bool factory_;
  uint32_t sectors_;
  const UpdatePackageInfoGetter &reader_;
  const BuiltinInfoGetter &store_;
  const OEMInfoModule &oemRecord_;
  Decision decision_;
};

int RunPlan(const char *packagePath, const char *image, bool factory) {
  uint32_t sectors = 0;
  if (!ImageSectors(image, &sectors)) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", image);
    return 1;
  }
  UpdatePackageInfoGetter reader;
  File package;
  if (!LoadPackage(packagePath, &reader, &package)) return 1;

  image_os::SetImage(image);
  BuiltinInfoGetter store;
  int loaded;
  {
    QuietStdout quiet;
    loaded = store.Init(sectors);
  }
  if (loaded != 1) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", image);
    return 1;
  }
  const OEMInfoModule oemRecord = store.GetOEMInfoModule();
  const std::string device = BoundedText(oemRecord.project, sizeof(oemRecord.project));

  printf("device  %s: %" PRIu32 " sectors, %s, project \"%s\"\n", image, sectors,
         store.HasBuiltinInfo() ? "version block found" : "no version block", device.c_str());
  printf("package %s\n", packagePath);
  printf("mode    %s\n\n", factory ? "factory" : "normal");
  printf("%-14s %10s %10s %10s  %s\n", "module", "size", "package", "built-in", "plan");

  PlanWalker walker(factory, sectors, reader, store, oemRecord);
  const UpdateWalk walk = WalkUpdate(factory, &walker);
  // The rows the run does not reach, in the words of how it ended.
  const char *verb = "skip";
  std::string reason = "wrong package: the device restarts before any module";
  if (walk.end == UpdateEnd::kFirstStageStop) {
    printf("-- first stage ends: version block written, reboot flag 1, restart\n");
    verb = "wait";
    reason = "next run, after the restart";
  } else if (walk.end == UpdateEnd::kWriteFailed) {
    verb = "none";
    reason = std::string("not reached, the update stops at ") +
             kModules[kUpdateSteps[walk.at].slot].name;
  }
  const int firstUnreached = walk.end == UpdateEnd::kFirstStageStop ? walk.at : walk.at + 1;
  for (int i = firstUnreached; i < kModuleCount; ++i) walker.Row(i, verb, reason);

  printf("\n");
  switch (walk.end) {
    case UpdateEnd::kWrongPackage:
      printf("outcome: wrong-package restart, nothing written\n");
      break;
    case UpdateEnd::kWriteFailed:
      printf("outcome: the update fails at the refused module\n");
      break;
    case UpdateEnd::kFirstStageStop:
      printf("outcome: first stage, %d module(s) written, then restart; run again for the rest\n",
             walk.writes);
      break;
    case UpdateEnd::kComplete:
      printf("outcome: %d module(s) written, version block written\n", walk.writes);
      break;
  }
  return 0;
}

// ---- verify --------------------------------------------------------------

// Partition 2 of the image's own table, in sectors; false when it has none.
bool ImagePartition2(int image, uint64_t *start, uint64_t *count) {
  unsigned char mbr[kMbrBytes];
  if (pread(image, mbr, sizeof(mbr), 0) != static_cast<ssize_t>(sizeof(mbr))) return false;
  if (mbr[kMbrSignatureAt] != 0x55 || mbr[kMbrSignatureAt + 1] != 0xAA) return false;
  const unsigned char *entry = mbr + kMbrFirstEntryAt + kMbrEntryBytes;
  *start = GetLe32(entry + kMbrEntryFirstAt);
  *count = GetLe32(entry + kMbrEntryCountAt);
  return *count != 0;
}

// First offset where the image at `at` and the package at `offset` differ
// over `size` bytes, or -1 when they are equal. A side that ends early
// differs where it ends.
int64_t FirstDifference(int image, uint64_t at, FILE *package, int offset, int size,
                        unsigned *imageByte, unsigned *packageByte) {
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[kBlock]);
  std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[kBlock]);
  *imageByte = *packageByte = 0x100;  // none
  if (!a || !b || fseeko(package, offset, SEEK_SET) != 0) return 0;
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - done));
    ssize_t gotImage = pread(image, a.get(), want, static_cast<off_t>(at + done));
    size_t gotPackage = fread(b.get(), 1, want, package);
    const size_t common =
        std::min(gotImage < 0 ? size_t{0} : static_cast<size_t>(gotImage), gotPackage);
    if (common == want && std::memcmp(a.get(), b.get(), want) == 0) {
      done += want;
      continue;
    }
    size_t k = 0;
    while (k < common && a[k] == b[k]) ++k;
    if (k < common) {
      *imageByte = a[k];
      *packageByte = b[k];
    }
    return done + static_cast<int64_t>(k);
  }
  return -1;
}

int RunVerify(const char *packagePath, const char *imagePath) {
  UpdatePackageInfoGetter reader;
  File package;
  if (!LoadPackage(packagePath, &reader, &package)) return 1;
  uint32_t sectors = 0;
  int image = ::open(imagePath, O_RDONLY);
  if (image < 0 || !ImageSectors(imagePath, &sectors)) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", imagePath);
    if (image >= 0) ::close(image);
    return 1;
  }

  bool allMatch = true;
  for (const ModuleInfo &module : kModules) {
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(module.slot);
    const int size = record.size;
    if (size < 1) {
      printf("%-14s absent from the package\n", module.name);
      continue;
    }
    uint64_t at = RegionStart(sectors, module.distance);
    uint64_t room = module.regionLength;
    if (module.slot == kSlotFileSystem) {
      uint64_t start = 0, count = 0;
      if (!ImagePartition2(image, &start, &count)) {
        printf("%-14s differs: the image has no partition 2\n", module.name);
        allMatch = false;
        continue;
      }
      at = start * kSectorSize;
      room = count * kSectorSize;
    }
    unsigned imageByte, packageByte;
    const int64_t diff =
        FirstDifference(image, at, package.get(), record.offset, size, &imageByte, &packageByte);
    if (diff < 0 && static_cast<uint64_t>(size) <= room) {
      printf("%-14s ok, %d bytes at byte %" PRIu64 "\n", module.name, size, at);
      continue;
    }
    allMatch = false;
    if (diff < 0) {
      printf("%-14s differs: %d bytes do not fit its region of %" PRIu64 " bytes\n", module.name,
             size, room);
    } else if (imageByte <= 0xFF) {
      printf("%-14s differs at byte %" PRId64 " (image 0x%02x, package 0x%02x)\n", module.name,
             diff, imageByte, packageByte);
    } else {
      printf("%-14s differs at byte %" PRId64 " (image or package ends there)\n", module.name,
             diff);
    }
  }
  ::close(image);
  printf("%s\n", allMatch ? "all modules match" : "some modules differ");
  return allMatch ? 0 : 1;
}

}  // namespace

int UpdpkgPlan(int argc, char **argv) {
  const char *package;
  const char *image;
  bool factory;
  if (!ParseArgs(argc, argv, true, &package, &image, &factory)) {
    fprintf(stderr, "usage: updpkg plan PKG DEVICE_IMAGE [--factory]\n");
    return 2;
  }
  return RunPlan(package, image, factory);
}

int UpdpkgVerify(int argc, char **argv) {
  const char *package;
  const char *image;
  bool factory;
  if (!ParseArgs(argc, argv, false, &package, &image, &factory)) {
    fprintf(stderr, "usage: updpkg verify PKG DEVICE_IMAGE\n");
    return 2;
  }
  return RunVerify(package, image);
}
