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
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/results.h"
#include "package/manifest.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/image_os.h"
#include "tools/package_scan.h"
#include "tools/run_endings.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"
#include "updater/package_gate.h"
#include "updater/update_rules.h"

namespace {

using json = nlohmann::ordered_json;

// The product's store and reader log their work; a tool shows its own table.
class QuietStdout {
 public:
  // Text already buffered is flushed first, while descriptor 1 still points at the real output.
  // Without this it would follow the redirect and be lost in /dev/null.
  QuietStdout() {
    fflush(stdout);
    // The duplicate keeps the real output reachable while descriptor 1 is replaced. It is taken
    // before dup2, which closes the old target of descriptor 1.
    saved_ = dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    // If /dev/null cannot be opened, nothing is redirected and the logs simply appear. The
    // destructor's restore is then harmless, as it puts back the same output.
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    // What was printed during the quiet time may still sit in stdio's buffer. It has to go to
    // /dev/null before the descriptor is restored, or it would show up in the tool's own output.
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time, so copying is ruled
  // out.
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

// Lets a unique_ptr own a stdio stream, so that every early return in the functions below closes
// it.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A text that ends at its first NUL or at the end of its field.
std::string BoundedText(const char *bytes, size_t field) {
  // strnlen stops at the field's end, so a field filled to its last byte without a NUL is not read
  // past. In a field of 4 bytes, "AB" and two NULs give "AB", while "ABCD" gives all four
  // characters.
  return std::string(bytes, strnlen(bytes, field));
}

// The project name at byte 4 of a package's OEM info data of `size` bytes.
std::string PackageProject(const char *data, int size) {
  // With 4 bytes or fewer no byte of the name is present. This test also keeps the subtraction of
  // 4 below from wrapping round in size_t.
  if (data == nullptr || size <= 4) return "";
  // The name is bounded both by the data that is there and by the width of the record's project
  // field. Data of 10 bytes leaves at most 6 for the name, and less if the field is narrower.
  return BoundedText(data + 4,
                     std::min(static_cast<size_t>(size) - 4, sizeof(OEMInfoModule::project)));
}

// A device as the tools take it: an image file, or a devsim folder whose
// dev/mmcblk0 is the image and whose sys/block/mmcblk0/size is the sector
// count the updater reads.
struct Device {
  // path is used for reporting and image for reading. They are the same for a plain image file and
  // differ for a folder. A non-empty folder is also what RunPlan and RunInfo use to tell the two
  // kinds of device apart.
  std::string path;    // as given
  std::string image;   // the image file
  std::string folder;  // the devsim folder, or empty
  uint32_t sectors = 0;
};

// stat follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined counts as not regular.
bool IsRegular(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leading decimal number of the folder's size file, as the updater reads it.
bool FolderSectors(const std::string &folder, uint32_t *sectors) {
  File f(::fopen((folder + "/sys/block/mmcblk0/size").c_str(), "r"));
  unsigned long long count = 0;
  // The number is read into a wider type so that a count beyond 32 bits is refused, not cut down
  // to its low bits. On failure *sectors keeps its old value.
  if (!f || fscanf(f.get(), "%llu", &count) != 1 || count > UINT32_MAX) return false;
  *sectors = static_cast<uint32_t>(count);
  return true;
}

// Fills in a Device from the command line's path. In a folder the sector count comes from the size
// file, whatever the length of dev/mmcblk0. For a plain image it comes from the file's length.
bool ResolveDevice(const char *path, Device *device) {
  struct stat st;
  device->path = path;
  if (::stat(path, &st) != 0) {
    return cli::Fail("updpkg", 0, "cannot read device %s: %s", path, strerror(errno)) != 0;
  }
  if (S_ISDIR(st.st_mode)) {
    device->folder = path;
    device->image = device->folder + "/dev/mmcblk0";
    // Both parts are needed: the image gives the content and the size file gives the count from
    // which the regions are placed.
    if (!IsRegular(device->image) || !FolderSectors(device->folder, &device->sectors)) {
      cli::Fail("updpkg", 0,
                "%s is a folder but not a devsim device (no dev/mmcblk0 and "
                "sys/block/mmcblk0/size in it)",
                path);
      return false;
    }
  } else if (S_ISREG(st.st_mode)) {
    device->image = path;
    // Integer division drops an incomplete sector at the end of the file. A count beyond 32 bits
    // is held at UINT32_MAX, where a plain cast would wrap to a small and wrong device size.
    const uint64_t count = static_cast<uint64_t>(st.st_size) / kSectorSize;
    device->sectors = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  } else {
    cli::Fail("updpkg", 0, "%s is neither a device image nor a devsim folder", path);
    return false;
  }
  // Applies to both kinds of device. The sector count later goes into RegionStart and
  // PartitionLayout, so a device too small for the reserved tail is turned away before either is
  // used.
  if (device->sectors < kTailSectors) {
    cli::Fail("updpkg", 0,
              "%s: %" PRIu32 " sectors, fewer than the %" PRIu32
              " of the reserved tail: not a device",
              path, device->sectors, kTailSectors);
    return false;
  }
  return true;
}

// Opens the package into *file and lets the reader parse it. The caller owns the stream and keeps
// it open, because the scan, the package check and the byte comparison read from it again. False
// means only that it could not be opened; the result of Init is not examined here.
bool LoadPackage(const char *path, UpdatePackageInfoGetter *reader, File *file) {
  file->reset(cli::OpenInput(path));
  if (!*file) {
    fprintf(stderr, "updpkg: cannot open package %s: %s\n", path, strerror(errno));
    return false;
  }
  // Declared after the open has succeeded, so it covers Init alone and ends with the function.
  QuietStdout quiet;
  reader->Init(file->get());
  return true;
}

// The store loaded from the device's image as the updater loads it.
bool LoadStore(const Device &device, BuiltinInfoGetter *store) {
  // The store takes no path: Init gets only the sector count and reads through the platform set up
  // here. The image must therefore be chosen before Init is called.
  image_os::SetImage(device.image);
  int loaded;
  {
    QuietStdout quiet;
    loaded = store->Init(device.sectors);
  }
  if (loaded != 1) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", device.image.c_str());
    return false;
  }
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
  // The updater's function alone settles the write. The tests below only choose the wording, in
  // order of weight: missing data comes before factory mode, and factory mode before the version
  // numbers.
  const bool write = DecideByVersion(UpdateRule::kVersion, factory, size, builtin, package) ==
                     UpdateDecision::kWrite;
  if (size < 1) return {write, "presence: no data in the package"};
  if (factory) return {write, "factory mode: written whenever present"};
  // Built-in 3 and package 5 with a decision to write give "version rule: built-in 3, package 5
  // differ". A skip ends in "equal" instead.
  return {write, "version rule: " + Versions(builtin, package) + (write ? " differ" : " equal")};
}

// The versions and the factory flag are passed as 0, since under this rule the text depends on
// nothing but whether the package has data.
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
  // A wrong package is neither a write nor a skip. It leaves write false and is reported through
  // *wrongPackage, which the caller must test first.
  const bool write = d.decision == UpdateDecision::kWrite;
  *wrongPackage = d.decision == UpdateDecision::kWrongPackage;
  // The reasons go from the broadest to the narrowest. Each return rules out a case for those
  // below, so the name comparison is reached only when data is present, the mode is normal and the
  // project was tested.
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
  // At this point the project test was made and passed. A write although the two names differ is
  // therefore explained by the device's placeholder project and not by a match.
  if (write && device != project) {
    return {write, "OEM project test: device is \"FACTORY_SMT\", written whatever the versions"};
  }
  // The names match, so the version numbers decide. VersionRule is called with factory false, as
  // that case has returned above, and only its reason is used.
  return {write, "OEM project test: \"" + project + "\" matches; " +
                     VersionRule(size, false, builtin, package).reason};
}

struct PlanRow {
  int slot;
  std::string action;  // write, skip, stop, fail, wait, none
  std::string reason;
};

// The update's own walk, told row by row: each step's decision with the
// reason for it. A write that the writer would refuse ends the walk as the
// writer's failure would (a record cut short never gets here: the package
// check refuses the package first).
class PlanWalker final : public UpdateWalker {
 public:
  // The reader, the store and the OEM record are held by reference, so they must outlive the
  // walker. In RunPlan all three are locals declared before it.
  PlanWalker(bool factory, uint32_t sectors, const UpdatePackageInfoGetter &reader,
             const BuiltinInfoGetter &store, const OEMInfoModule &oemRecord)
      : factory_(factory),
        sectors_(sectors),
        reader_(reader),
        store_(store),
        oemRecord_(oemRecord) {}

  void BeginStage(const UpdateStage &) override {}

  // Works out the step's decision and keeps it in decision_, from which Skip and Write take their
  // reason. Decide must therefore run before either of them for the same index.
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
    // The stopping row is added here, since this step is neither skipped nor written. RunPlan
    // counts on that and fills in rows only from the step after it.
    if (wrongPackage) {
      Row(index, "stop", "wrong package, " + decision_.reason);
      return UpdateDecision::kWrongPackage;
    }
    return decision_.write ? UpdateDecision::kWrite : UpdateDecision::kSkip;
  }

  void Skip(int index) override { Row(index, "skip", decision_.reason); }

  // Writes nothing: it stands for the module writer and returns what that would return, 1 for
  // success or the error code. WalkUpdate thus ends the walk just as it would on a real failure.
  int Write(int index) override {
    const ModuleInfo &module = kModules[kUpdateSteps[index].slot];
    const UpdatePackageInfoGetter::Package &record = reader_.GetRecord(module.slot);
    // The repartitioning step of every run lays partition 2 out before the
    // module update, whatever the image's table says now.
    const uint64_t limit = module.regionLength != 0
                               ? module.regionLength
                               : uint64_t{PartitionLayout(sectors_).part[1].count} * kSectorSize;
    // A payload exactly as long as the region still fits. With a limit of 1000 bytes, 1000 is
    // written and 1001 refused.
    if (static_cast<uint64_t>(record.size) > limit) {
      Row(index, "fail",
          "longer than its region of " + std::to_string(limit) + " bytes: refused (code " +
              std::to_string(kErrModuleTooLarge) + ")");
      return kErrModuleTooLarge;
    }
    Row(index, "write", decision_.reason);
    return 1;
  }

  void Row(int index, const char *verb, const std::string &reason) {
    rows_.push_back({kUpdateSteps[index].slot, verb, reason});
  }
  const std::vector<PlanRow> &rows() const { return rows_; }

 private:
  bool factory_;
  uint32_t sectors_;
  const UpdatePackageInfoGetter &reader_;
  const BuiltinInfoGetter &store_;
  const OEMInfoModule &oemRecord_;
  Decision decision_;
  std::vector<PlanRow> rows_;
};

// Why the updater could not open the package, as OpenPackage tries it: for
// reading, and a folder, which opens, refused at its first read. Empty when
// it can.
std::string PackageUnopenable(const char *path) {
  // A stream can be read only once, and the probe below would use up its first byte, so it is not
  // tried here.
  if (cli::IsStream(path)) return "";
  errno = 0;
  FILE *package = ::fopen(path, "r");
  // errno is copied at once, before later calls can change it. It has a meaning only if fopen
  // failed, and the probe below replaces it otherwise.
  int error = errno;
  if (package != nullptr) {
    char probe;
    errno = 0;
    // A read of no bytes is a failure only with the error flag set. An empty file also yields
    // none, but at its end and without an error, so it counts as one that can be opened.
    if (fread(&probe, 1, 1, package) == 0 && ferror(package)) {
      // EISDIR stands in when the read failed without leaving an errno, a folder being the case
      // this probe looks for.
      error = errno != 0 ? errno : EISDIR;
    } else {
      error = 0;
    }
    fclose(package);
  }
  if (package != nullptr && error == 0) return "";
  return std::string("the updater cannot open the package: ") +
         (error != 0 ? strerror(error) : "cannot be opened");
}

struct Prediction {
  RunEnding ending = RunEnding::kSuccess;
  int code = 0;  // the failure's code
  std::string text;
};

// Turns the way the walk ended into the ending, code and text shown for the run. Only a failed
// write carries a code: walk.result, the value that PlanWalker::Write returned.
Prediction Predict(const UpdateWalk &walk, bool factory) {
  switch (walk.end) {
    case UpdateEnd::kWrongPackage:
      return {RunEnding::kWrongPackage, 0, "nothing written, the device restarts"};
    case UpdateEnd::kWriteFailed:
      return {RunEnding::kFailure, walk.result,
              std::string("the update fails at ") + kModules[kUpdateSteps[walk.at].slot].name +
                  " (code " + std::to_string(walk.result) + ")" +
                  (factory ? ", the LED flashes at 4 Hz" : ", the device restarts")};
    case UpdateEnd::kFirstStageStop:
      return {
          RunEnding::kFirstStage, 0,
          std::to_string(walk.writes) + " module(s) written, then restart; run again for the rest"};
    case UpdateEnd::kComplete:
      break;
  }
  return {RunEnding::kSuccess, 0,
          std::to_string(walk.writes) + " module(s) written, version block written"};
}

// Every row of a run that ends before the module update.
std::vector<PlanRow> NoneReached(const std::string &why) {
  std::vector<PlanRow> rows;
  // The rows follow the order of kUpdateSteps, as a real walk's rows do, so the table keeps its
  // shape whether or not the modules were reached.
  for (int i = 0; i < kModuleCount; ++i) rows.push_back({kUpdateSteps[i].slot, "none", why});
  return rows;
}

// The updater's own package check (updater/package_gate.cpp), as an updater
// built with `keys` makes it, on the reader and store plan loaded: empty when
// it passes, else the line it ends the run with, without its banner.
std::string GateRefusal(bool factory, FILE *package, UpdatePackageInfoGetter *reader,
                        BuiltinInfoGetter *store, const std::vector<PublicKey> &keys, int *code) {
  // The set only points into the vector, which must stay unchanged until CheckPackage returns.
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  // The check reports its refusal on standard output, so that output is caught in a temporary file
  // and read back below.
  std::unique_ptr<FILE, FileCloser> said(tmpfile());
  if (!said) {
    *code = kErrNoMemory;
    return "the package check could not be made: no room for its output";
  }
  // CheckPackage has no parameter for the reader or the store, so they are handed over in the
  // product's globals. These are cleared right after the call, because both objects belong to the
  // caller and do not outlast it.
  g_updatePackageInfo = reader;
  g_builtinInfo = store;
  // Flushing on both sides of the call keeps the streams apart: earlier text goes to the real
  // output, and the text of the check goes to the temporary file before the descriptor is switched
  // back.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(said.get()), STDOUT_FILENO);
  *code = CheckPackage(factory, package, set);
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  g_updatePackageInfo = nullptr;
  g_builtinInfo = nullptr;
  // A code of 0 or more is a pass, and whatever the check printed is dropped.
  if (*code >= 0) return "";
  // Its last line, banner and spaces taken off.
  std::string text, line;
  // The file is read through the stream while the check wrote through a duplicated descriptor.
  // Both share one file position, which is at the end now and must go back to the start.
  rewind(said.get());
  for (int c; (c = fgetc(said.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else if (!line.empty()) {
      // Empty lines do not replace the text kept so far, so the last line with content wins. "a",
      // "b" and an empty line leave "b".
      text = line;
      line.clear();
    }
  }
  // The output may end without a newline, in which case its last line is still waiting here.
  if (!line.empty()) text = line;
  const char *kBanner = "! ";
  // kBanner is used as a set of characters, not as a prefix: any run of "!" and spaces is taken
  // off at either end. "!!! ERROR : bad size !!!" becomes "ERROR : bad size", and the prefix test
  // below then leaves "bad size".
  const size_t first = text.find_first_not_of(kBanner);
  const size_t last = text.find_last_not_of(kBanner);
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const std::string kError = "ERROR : ";
  if (text.compare(0, kError.size(), kError) == 0) text.erase(0, kError.size());
  // The caller takes an empty text to mean that the check passed, so a refusal without words must
  // still return some.
  return text.empty() ? "the package check fails" : text;
}

int RunPlan(const char *packagePath, const Device &target, bool factory, bool asJson,
            const std::vector<PublicKey> &keys) {
  UpdatePackageInfoGetter reader;
  File package;
  package_scan::Listing listing;
  // A package the updater cannot open is a failure it predicts, not an error.
  const std::string unopenable = PackageUnopenable(packagePath);
  if (unopenable.empty()) {
    // Status 1 stands for a failure of the tool itself, in contrast to the predicted endings,
    // whose status comes from EndingInfo.
    if (!LoadPackage(packagePath, &reader, &package)) return 1;
    if (!package_scan::Scan(package.get(), &listing)) {
      fprintf(stderr, "updpkg: package %s is not a regular file\n", packagePath);
      return 1;
    }
  }
  BuiltinInfoGetter store;
  if (!LoadStore(target, &store)) return 1;
  // Kept as a local so that the walker's reference to it stays valid throughout the walk.
  const OEMInfoModule oemRecord = store.GetOEMInfoModule();
  const std::string device = BoundedText(oemRecord.project, sizeof(oemRecord.project));

  std::vector<PlanRow> rows;
  Prediction prediction;
  int firstStageEnd = -1;  // the row before which the first stage ends
  std::string refusal;
  int refusalCode = 0;
  // Only a devsim folder can have a card beside the image, so a plain image file never predicts
  // the voltage step.
  const bool voltage = !target.folder.empty() &&
                       ::access((target.folder + "/mnt/updatesd/chvolt.txt").c_str(), F_OK) == 0;
  // The order of these branches is the order in which a run can end. The voltage step comes before
  // the package is opened, that before the package check, and the module walk comes last. A card
  // with chvolt.txt thus predicts the voltage ending even if the package cannot be opened.
  if (voltage) {
    prediction = {RunEnding::kVoltage, 0, "the card's chvolt.txt: nothing else happens"};
    rows = NoneReached("not reached, the voltage step ends the run");
  } else if (!unopenable.empty()) {
    prediction = {RunEnding::kFailure, kErrPackageOpen,
                  unopenable + ": the update fails before any module (code " +
                      std::to_string(kErrPackageOpen) + ")"};
    // The check runs inside the condition, so it is made only when both earlier branches are ruled
    // out. By then the package has been loaded and its stream is not null.
    rows = NoneReached("not reached, " + unopenable);
  } else if (!(refusal = GateRefusal(factory, package.get(), &reader, &store, keys, &refusalCode))
                  .empty()) {
    prediction = {RunEnding::kFailure, refusalCode,
                  refusal + ": the update fails before any module (code " +
                      std::to_string(refusalCode) + ")"};
    rows = NoneReached("not reached, the package check fails");
  } else {
    PlanWalker walker(factory, target.sectors, reader, store, oemRecord);
    const UpdateWalk walk = WalkUpdate(factory, &walker);
    rows = walker.rows();
    prediction = Predict(walk, factory);
    // The rows the run does not reach, in the words of how it ended.
    const char *verb = "skip";
    std::string reason = "wrong package: the device restarts before any module";
    if (walk.end == UpdateEnd::kFirstStageStop) {
      firstStageEnd = walk.at;
      verb = "wait";
      reason = "next run, after the restart";
    } else if (walk.end == UpdateEnd::kWriteFailed) {
      verb = "none";
      reason = std::string("not reached, the update stops at ") +
               kModules[kUpdateSteps[walk.at].slot].name;
    }
    // A first stage ends before step walk.at, which has no row yet. A wrong package or a failed
    // write ends on step walk.at, which the walker has already recorded. With walk.at 4, filling
    // starts at row 4 in the first case and at row 5 in the others.
    const int firstUnreached = walk.end == UpdateEnd::kFirstStageStop ? walk.at : walk.at + 1;
    for (int i = firstUnreached; i < kModuleCount; ++i) {
      rows.push_back({kUpdateSteps[i].slot, verb, reason});
    }
  }
  const RunEndingInfo &ending = EndingInfo(prediction.ending);

  if (asJson) {
    // ordered_json keeps keys as inserted, so the order of these statements is the order of the
    // printed fields.
    json out;
    out["package"] = packagePath;
    out["device"] = target.path;
    out["sectors"] = target.sectors;
    out["versionBlock"] = store.HasBuiltinInfo() == 1;
    out["project"] = device;
    // null means that no OEM info data was loaded, which is distinct from an empty name found in
    // data that is there.
    out["packageProject"] =
        reader.GetOEMInfoData() != nullptr
            ? json(PackageProject(reader.GetOEMInfoData(), reader.GetRecord(kSlotOEMInfo).size))
            : json(nullptr);
    out["mode"] = factory ? "factory" : "normal";
    out["modules"] = json::array();
    for (const PlanRow &row : rows) {
      const UpdatePackageInfoGetter::Package &record = reader.GetRecord(row.slot);
      json m;
      m["module"] = kModules[row.slot].name;
      m["tag"] = kModules[row.slot].tag;
      m["size"] = record.size;
      m["packageVersion"] = record.version;
      m["builtinVersion"] = store.GetVersion(row.slot);
      m["action"] = row.action;
      m["reason"] = row.reason;
      out["modules"].push_back(m);
    }
    out["ending"] = ending.name;
    // 0 is Prediction's value for an ending without an error code and is shown as null.
    out["code"] = prediction.code != 0 ? json(prediction.code) : json(nullptr);
    out["outcome"] = prediction.text;
    out["warnings"] = listing.warnings;
    out["status"] = ending.status;
    printf("%s\n", out.dump(2).c_str());
    // The process status tells the predicted ending in both output forms, so a script can branch
    // on it without reading the text.
    return ending.status;
  }

  printf("device  %s: %" PRIu32 " sectors, %s, project \"%s\"\n", target.path.c_str(),
         target.sectors, store.HasBuiltinInfo() ? "version block found" : "no version block",
         device.c_str());
  printf("package %s\n", packagePath);
  printf("mode    %s\n\n", factory ? "factory" : "normal");
  printf("%-14s %10s %10s %10s  %s\n", "module", "size", "package", "built-in", "plan");
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows stand in step order, so the step index kept in firstStageEnd is also a row index. Its
    // initial -1 matches no row, and the line is left out.
    if (static_cast<int>(i) == firstStageEnd) {
      printf("-- first stage ends: version block written, reboot flag 1, restart\n");
    }
    const PlanRow &row = rows[i];
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(row.slot);
    printf("%-14s %10d %10d %10d  %s: %s\n", kModules[row.slot].name, record.size, record.version,
           store.GetVersion(row.slot), row.action.c_str(), row.reason.c_str());
  }
  printf("\n");
  for (const std::string &w : listing.warnings) printf("warning: %s\n", w.c_str());
  printf("outcome: %s: %s\n", ending.name, prediction.text.c_str());
  return ending.status;
}

// ---- verify --------------------------------------------------------------

// Partition 2 of the image's own table, in sectors; false when it has none.
bool ImagePartition2(int image, uint64_t *start, uint64_t *count) {
  unsigned char mbr[kMbrBytes];
  if (pread(image, mbr, sizeof(mbr), 0) != static_cast<ssize_t>(sizeof(mbr))) return false;
  // The two signature bytes mark a valid partition table. Without them the entry bytes below would
  // be arbitrary data.
  if (mbr[kMbrSignatureAt] != 0x55 || mbr[kMbrSignatureAt + 1] != 0xAA) return false;
  // One entry past the first is partition 2. Its start and length are stored as little-endian
  // 32-bit sector numbers, widened here so that the caller's conversion to bytes does not
  // overflow.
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
  // Comparing in blocks keeps memory use fixed however long the payload is. A payload of 2.5 MiB
  // takes two blocks of 1 MiB and one of half that.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[kBlock]);
  std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[kBlock]);
  *imageByte = *packageByte = 0x100;  // none
  if (!a || !b || fseeko(package, offset, SEEK_SET) != 0) return 0;
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - done));
    // pread takes its position from the arguments, while the package stream advances by itself
    // from the seek above. The two stay in step because each full round moves both by want bytes.
    ssize_t gotImage = pread(image, a.get(), want, static_cast<off_t>(at + done));
    size_t gotPackage = fread(b.get(), 1, want, package);
    // Only the bytes that both sides delivered can be compared. A failed image read counts as
    // none, so that -1 does not turn into a huge length.
    const size_t common =
        std::min(gotImage < 0 ? size_t{0} : static_cast<size_t>(gotImage), gotPackage);
    if (common == want && std::memcmp(a.get(), b.get(), want) == 0) {
      done += want;
      continue;
    }
    // Finds the exact byte within the block. If one side gave 6 of 10 bytes and those are equal, k
    // stops at 6, the result is done + 6, and both byte values keep the 0x100 that no real byte
    // can have.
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

int RunVerify(const char *packagePath, const Device &target, bool asJson) {
  UpdatePackageInfoGetter reader;
  File package;
  if (!LoadPackage(packagePath, &reader, &package)) return 1;
  const uint32_t sectors = target.sectors;
  // The image is opened for reading alone, and its raw bytes are compared without going through
  // the store.
  int image = ::open(target.image.c_str(), O_RDONLY);
  if (image < 0) {
    fprintf(stderr, "updpkg: cannot read device image %s\n", target.image.c_str());
    return 1;
  }

  json out;
  out["package"] = packagePath;
  out["device"] = target.path;
  out["modules"] = json::array();
  bool allMatch = true;
  int present = 0;
  for (const ModuleInfo &module : kModules) {
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(module.slot);
    const int size = record.size;
    json m;
    m["module"] = module.name;
    m["tag"] = module.tag;
    char line[256];
    // An absent module is listed but does not count against the match; the total in present
    // decides whether there was anything to compare.
    if (size < 1) {
      m["status"] = "absent";
      snprintf(line, sizeof(line), "%-14s absent from the package", module.name);
    } else {
      ++present;
      uint64_t at = RegionStart(sectors, module.distance);
      uint64_t room = module.regionLength;
      bool reachable = true;
      // The file system has no fixed place. Its start and room come from the table found on the
      // image, unlike in plan, which works them out from the sector count.
      if (module.slot == kSlotFileSystem) {
        uint64_t start = 0, count = 0;
        reachable = ImagePartition2(image, &start, &count);
        at = start * kSectorSize;
        room = count * kSectorSize;
      }
      m["bytes"] = size;
      m["at"] = at;
      unsigned imageByte = 0x100, packageByte = 0x100;
      const int64_t diff = reachable ? FirstDifference(image, at, package.get(), record.offset,
                                                       size, &imageByte, &packageByte)
                                     : 0;
      if (!reachable) {
        snprintf(line, sizeof(line), "%-14s differs: the image has no partition 2", module.name);
        // Equal bytes are not enough: a payload longer than its region would run into what
        // follows, so its size is checked as well.
        m["reason"] = "no partition 2";
      } else if (diff < 0 && static_cast<uint64_t>(size) <= room) {
        snprintf(line, sizeof(line), "%-14s ok, %d bytes at byte %" PRIu64, module.name, size, at);
      } else if (diff < 0) {
        snprintf(line, sizeof(line),
                 "%-14s differs: %d bytes do not fit its region of %" PRIu64 " bytes", module.name,
                 size, room);
        // A value of 0xFF or less means that FirstDifference found two bytes that differ. 0x100
        // means that there was no pair left to show.
        m["reason"] = "larger than its region";
      } else if (imageByte <= 0xFF) {
        snprintf(line, sizeof(line),
                 "%-14s differs at byte %" PRId64 " (image 0x%02x, package 0x%02x)", module.name,
                 diff, imageByte, packageByte);
        m["differsAt"] = diff;
        m["reason"] = "different bytes";
      } else {
        snprintf(line, sizeof(line),
                 "%-14s differs at byte %" PRId64 " (image or package ends there)", module.name,
                 diff);
        m["differsAt"] = diff;
        m["reason"] = "image or package ends";
      }
      // The presence of "reason" is what marks a failure, so each failing branch above must set it
      // and the good one must not.
      const bool ok = !m.contains("reason");
      m["status"] = ok ? "ok" : "differs";
      allMatch = allMatch && ok;
    }
    if (!asJson) printf("%s\n", line);
    out["modules"].push_back(m);
  }
  ::close(image);
  // allMatch starts out true and stays so for a package without modules. The count keeps such a
  // package from passing as a match.
  const bool match = allMatch && present > 0;
  out["match"] = match;
  if (asJson) {
    printf("%s\n", out.dump(2).c_str());
  } else if (present == 0) {
    printf("the package holds no module\n");
  } else {
    printf("%s\n", allMatch ? "all modules match" : "some modules differ");
  }
  return match ? cli::kExitOk : updpkg_status::kWarned;
}

// ---- info ----------------------------------------------------------------

// The serial number as text: up to its first NUL, unprintable bytes as \xNN.
std::string SerialText(const char *serial) {
  std::string text;
  // The field need not end in a NUL, so the length bound is tested before each byte is read.
  for (size_t i = 0; i < kSerialBytes && serial[i] != '\0'; ++i) {
    // Through unsigned char a byte such as 0xFF stays 255. As a negative char it would be widened
    // and print more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(serial[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // Room for four characters and the NUL: a byte of 7 becomes \x07.
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

int RunInfo(const Device &target, bool asJson) {
  BuiltinInfoGetter store;
  if (!LoadStore(target, &store)) return 1;
  int image = ::open(target.image.c_str(), O_RDONLY);
  unsigned char mbr[kMbrBytes] = {};
  // A table that cannot be read or has no signature is not an error for info; it is reported as
  // missing while the rest is still shown.
  const bool haveTable = image >= 0 && pread(image, mbr, sizeof(mbr), 0) == 512 &&
                         mbr[kMbrSignatureAt] == 0x55 && mbr[kMbrSignatureAt + 1] == 0xAA;
  if (image >= 0) ::close(image);
  const OEMInfoModule record = store.GetOEMInfoModule();
  const std::string project = BoundedText(record.project, sizeof(record.project));
  const std::string serial = SerialText(reinterpret_cast<const char *>(store.GetSN()));

  json out;
  out["device"] = target.path;
  out["image"] = target.image;
  out["devsimFolder"] = !target.folder.empty();
  out["sectors"] = target.sectors;
  out["bytes"] = uint64_t{target.sectors} * kSectorSize;
  out["versionBlock"] = store.HasBuiltinInfo() == 1;
  json versions = json::object();
  for (const ModuleInfo &m : kModules) versions[m.tag] = store.GetVersion(m.slot);
  out["versions"] = versions;
  out["project"] = project;
  out["serial"] = serial;
  json partitions = json::array();
  if (haveTable) {
    // The four primary entries lie one after another, numbered from 1, so k = 1 is the partition 2
    // that verify uses. Entries not in use are listed as well.
    for (int k = 0; k < 4; ++k) {
      const unsigned char *e = mbr + kMbrFirstEntryAt + kMbrEntryBytes * k;
      json p;
      p["number"] = k + 1;
      // Byte 4 of an MBR entry holds the partition type.
      p["type"] = e[4];
      p["start"] = GetLe32(e + kMbrEntryFirstAt);
      p["sectors"] = GetLe32(e + kMbrEntryCountAt);
      partitions.push_back(p);
    }
  }
  out["partitionTable"] = haveTable;
  out["partitions"] = partitions;
  if (asJson) {
    printf("%s\n", out.dump(2).c_str());
    return cli::kExitOk;
  }
  printf("device        %s%s\n", target.path.c_str(),
         target.folder.empty() ? "" : " (devsim folder)");
  printf("size          %" PRIu32 " sectors, %" PRIu64 " bytes\n", target.sectors,
         uint64_t{target.sectors} * kSectorSize);
  if (!store.HasBuiltinInfo()) {
    printf(
        "version block none (the updater finds no built-in info: versions, project and "
        "serial read as zero)\n");
  } else {
    printf("version block");
    for (const ModuleInfo &m : kModules) printf(" %s=%d", m.tag, store.GetVersion(m.slot));
    printf("\n");
  }
  printf("project       \"%s\"\n", project.c_str());
  printf("serial        \"%s\"\n", serial.c_str());
  if (!haveTable) {
    printf("partitions    none (no table)\n");
  } else {
    printf("partitions    #  type       start     sectors\n");
    // The text table is printed from the JSON values built above, so the two output forms cannot
    // disagree.
    for (const json &p : partitions) {
      printf("              %d  0x%02x %11u %11u\n", p["number"].get<int>(),
             p["type"].get<unsigned>(), p["start"].get<unsigned>(), p["sectors"].get<unsigned>());
    }
  }
  return cli::kExitOk;
}

// ---- command lines -------------------------------------------------------

const cli::Command kPlan = {
    "updpkg",
    "plan",
    "PKG DEVICE",
    "What an update of DEVICE (a device image or a devsim folder) with the package PKG\n"
    "(\"-\": standard input) would do, module by module, and why; writes nothing.\n"
    "Status 0 when it predicts success, 3 a failure, 4 the first-stage restart, 5 the\n"
    "wrong-package restart, 6 the voltage step.",
    {{"factory", 0, nullptr, "as in factory mode (the updater's first argument not 0)"},
     {"json", 0, nullptr, "one JSON object (README: updpkg plan --json)"},
     {"key", 0, "PUBLIC",
      "as an updater built with this public key (updpkg keygen); may be given more than "
      "once"}}};

// No --factory or --key here, since verify compares bytes and makes no update decision.
const cli::Command kVerify = {
    "updpkg",
    "verify",
    "PKG DEVICE",
    "Whether every module of PKG lies on DEVICE (a device image or a devsim folder)\n"
    "exactly as its payload. Status 3 when one differs or PKG holds no module.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg verify --json)"}}};

const cli::Command kInfo = {
    "updpkg",
    "info",
    "DEVICE",
    "What DEVICE (a device image or a devsim folder) records: size, version block,\n"
    "OEM project, serial number and partition table. No package needed.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg info --json)"}}};

// Shared by all three commands. A field whose option is not in a command's table keeps its
// default.
struct Flags {
  bool factory = false;
  bool json = false;
  std::vector<PublicKey> keys;  // plan's --key
};

// Parses a command with the switches of Flags, in the order of its table.
int ParseFlags(const cli::Command &command, int argc, char **argv, size_t operandCount,
               Flags *flags, std::vector<const char *> *operands) {
  const int parsed = cli::Parse(
      command, argc, argv,
      [&](int index, const char *value) -> std::string {
        // The option is looked up by name, so the order of entries in a command's table is free.
        // Any name other than "key" and "factory" sets json, so a new option needs its own case
        // here.
        const std::string name = command.options[static_cast<size_t>(index)].name;
        if (name == "key") {
          std::string error;
          // An empty string accepts the option. Other text is the error that the parser is given
          // to report.
          return ReadPublicKeys(value, &flags->keys, &error) ? "" : error;
        }
        (name == "factory" ? flags->factory : flags->json) = true;
        return "";
      },
      operands);
  // A result of 0 or more is an exit status and ends the command. -1 tells the caller to go on,
  // with the operand count checked, so the commands may index operands without testing.
  if (parsed >= 0) return parsed;
  if (operands->size() != operandCount) {
    return cli::UsageError(command, "%s needed", command.operands);
  }
  return -1;
}

}  // namespace

int UpdpkgPlan(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  const int parsed = ParseFlags(kPlan, argc, argv, 2, &flags, &operands);
  if (parsed >= 0) return parsed;
  Device device;
  // The device is settled before the package is touched, so a bad device path is reported first.
  if (!ResolveDevice(operands[1], &device)) return cli::kExitError;
  return RunPlan(operands[0], device, flags.factory, flags.json, flags.keys);
}

int UpdpkgVerify(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  const int parsed = ParseFlags(kVerify, argc, argv, 2, &flags, &operands);
  if (parsed >= 0) return parsed;
  Device device;
  if (!ResolveDevice(operands[1], &device)) return cli::kExitError;
  return RunVerify(operands[0], device, flags.json);
}

int UpdpkgInfo(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  const int parsed = ParseFlags(kInfo, argc, argv, 1, &flags, &operands);
  if (parsed >= 0) return parsed;
  Device device;
  // info takes no package, so the device is operand 0 here and not 1.
  if (!ResolveDevice(operands[0], &device)) return cli::kExitError;
  return RunInfo(device, flags.json);
}
