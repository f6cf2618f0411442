// updpkg plan [--factory] [--json] [--key PUBLIC]... PKG DEVICE: what an
// update of a device with a package would do, module by module, in the order
// the updater takes them: write, skip, or wait for the next run, and why. A
// package that fails the updater's package check (that of an updater built
// with the --key keys, or with none) ends before any module, with the
// check's code. Writes nothing; its status is that of the ending it predicts.
//
// plan runs the product's own store (BuiltinInfoGetter) on the image through
// the read-only platform of tools/image_os.cpp, so that it reads the version
// block and OEM record exactly as the updater would, and walks the update
// with the updater's own rules.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/results.h"
#include "package/update_package.h"
#include "partition/layout.h"
#include "partition/mbr_table.h"
#include "storage/builtin_info.h"
#include "storage/modules.h"
#include "tools/cli.h"
#include "tools/image_os.h"
#include "tools/package_scan.h"
#include "tools/run_endings.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_device_common.h"
#include "tools/updpkg_manifest.h"
#include "updater/package_gate.h"
#include "updater/update_rules.h"

namespace {

using updpkg_device::BoundedText;
using updpkg_device::Device;
using updpkg_device::File;
using updpkg_device::Flags;
using updpkg_device::LoadPackage;
using updpkg_device::LoadStore;
using updpkg_device::PackageProject;
using updpkg_device::ParseFlags;
using updpkg_device::ResolveDevice;
using json = nlohmann::ordered_json;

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
  PlanWalker(bool factory, const UpdatePackageInfoGetter &reader, const BuiltinInfoGetter &store,
             const OEMInfoModule &oemRecord)
      : factory_(factory), reader_(reader), store_(store), oemRecord_(oemRecord) {}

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
    const UpdatePackageInfoGetter::Package &record = reader_.GetRecord(module.slot);
    // The writer's own rule, on the partitions LoadPartitions laid out.
    const int64_t limit = store_.RegionLimit(module);
    if (limit < 0) {
      Row(index, "fail",
          std::string(module.target) + " cannot be opened (code " + std::to_string(kErrOpen) + ")");
      return kErrOpen;
    }
    if (record.size > limit) {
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
  const UpdatePackageInfoGetter &reader_;
  const BuiltinInfoGetter &store_;
  const OEMInfoModule &oemRecord_;
  Decision decision_;
  std::vector<PlanRow> rows_;
};

// The partitions the writer finds: the repartitioning step of every run
// lays them out before the module update, whatever the image's table says
// now; on a disk under 1 GiB it writes none, and the kernel's are the
// image's own, as it read them at the start (those beyond the disk dropped,
// those past its end cut there).
void LayOutPartitions(const Device &device) {
  const PartitionSpans spans = PartitionLayout(device.sectors);
  unsigned char mbr[kMbrBytes] = {};
  if (!LayoutWritten(device.sectors)) {
    File image(::fopen(device.image.c_str(), "rb"));
    if (!image || fread(mbr, 1, sizeof mbr, image.get()) != sizeof mbr) mbr[kMbrSignatureAt] = 0;
  }
  const MbrTable table = ParseMbr(mbr);
  for (int k = 0; k < kMbrEntryCount; ++k) {
    uint64_t first = spans.part[k].first, count = spans.part[k].count;
    if (!LayoutWritten(device.sectors)) {
      first = table.entry[k].first;
      count = !table.signature || first >= device.sectors
                  ? 0
                  : std::min<uint64_t>(table.entry[k].count, device.sectors - first);
    }
    image_os::SetPartition(k + 1, first, count);
  }
}

// Why the updater could not open the package: its own open and probe, on
// the host's files. Empty when it can.
std::string PackageUnopenable(const char *path) {
  if (cli::IsStream(path)) return "";
  const char *reason = nullptr;
  FILE *package = ProbePackage(path, ::fopen, &reason);
  if (package != nullptr) {
    fclose(package);
    return "";
  }
  return std::string("the updater cannot open the package: ") + reason;
}

// What the run does to the device before its first module: the partition
// step (table, format of partition 1) and the waveform step. An updater
// without keys does them before its package check, whatever it finds; one
// with keys only once the package passed, and a card file only when the
// signed manifest lists it with its digest.
struct BeforeModules {
  bool tableWritten = false;
  std::string format;                // why partition 1 is formatted, or empty
  std::string waveform;              // the waveform tool's command, or empty
  std::vector<std::string> ignored;  // card files a keyed run does not act on, and why
};

// The card folder as the paths of the waveform command begin.
const std::string kCardPrefix = std::string(kCardFolder) + "/";

std::string CardPath(const Device &target, const char *name) {
  return target.folder + kCardPrefix + name;
}

bool CardHas(const Device &target, const char *name) {
  return !target.folder.empty() && ::access(CardPath(target, name).c_str(), F_OK) == 0;
}

// The card's own settings of the waveform step (settings the device's
// environment already holds are not seen here): "update-wf ..." or empty.
std::string WaveformCommand(const Device &target) {
  File f(::fopen((target.folder + kWaveformConfigFile).c_str(), "rb"));
  if (!f) return "";
  char text[2049] = {};
  const size_t got = fread(text, 1, sizeof text - 1, f.get());
  std::string wbf, info, cmd;
  std::string all(text, got);
  size_t at = 0;
  while (at <= all.size()) {
    const size_t end = all.find_first_of("\r\n", at);
    const std::string line =
        all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "wf_wbf") wbf = value;
      if (name == "wf_info") info = value;
      if (name == "wf_cmd") cmd = value;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (wbf.empty() || info.empty()) return "";
  auto plain = [](const std::string &name) {
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    return name.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "0123456789._+-/") == std::string::npos;
  };
  if (!plain(wbf) || !plain(info) || (!cmd.empty() && !plain(cmd))) return "";
  std::string command = "update-wf " + kCardPrefix + wbf + " " + kCardPrefix + info;
  if (!cmd.empty()) command += " " + kCardPrefix + cmd;
  return command;
}

// A keyed run's test of a card file: listed by the signed manifest with the
// digest of the file the folder holds. Empty when vouched, else why not.
std::string NotVouched(const Device &target, const ManifestSummary &manifest, const char *name) {
  for (const auto &listed : manifest.cardFiles) {
    if (listed.first != name) continue;
    File f(::fopen(CardPath(target, name).c_str(), "rb"));
    unsigned char digest[kDigestBytes];
    if (!f || !Sha256OfStream(f.get(), digest)) return std::string(name) + ": cannot be read";
    if (HexText(digest, kDigestBytes).text == listed.second) return "";
    return std::string(name) + ": its SHA-256 is not the signed manifest's";
  }
  return std::string(name) + ": not listed in the signed manifest";
}

BeforeModules PlanBeforeModules(const Device &target, bool factory, bool keyed, bool passes,
                                FILE *package, const std::vector<PublicKey> &keys) {
  BeforeModules b;
  if (keyed && !passes) return b;
  ManifestSummary manifest;
  if (keyed) manifest = SummarizeManifest(package, keys);
  auto vouched = [&](const char *name) {
    if (!keyed) return true;
    const std::string why = NotVouched(target, manifest, name);
    if (!why.empty()) b.ignored.push_back(why);
    return why.empty();
  };
  b.tableWritten = LayoutWritten(target.sectors);
  if (factory) {
    b.format = "factory mode";
  } else if (CardHas(target, CardFileName(kFormatFlagFile)) &&
             vouched(CardFileName(kFormatFlagFile))) {
    b.format = std::string("the card's ") + CardFileName(kFormatFlagFile);
  }
  if (CardHas(target, CardFileName(kWaveformConfigFile)) &&
      vouched(CardFileName(kWaveformConfigFile))) {
    std::string command = WaveformCommand(target);
    bool files = true;
    // Each file the command names, past "update-wf ".
    const size_t prefix = kCardPrefix.size();
    for (size_t at = command.find(kCardPrefix); files && at != std::string::npos;
         at = command.find(kCardPrefix, at + 1)) {
      const size_t end = command.find(' ', at);
      const std::string name =
          command.substr(at + prefix, end == std::string::npos ? end : end - at - prefix);
      files = vouched(name.c_str());
    }
    // A keyed run gives the tool its copies of the checked files, in a
    // folder of its own on the device's tmpfs, named as mkdtemp's template.
    for (size_t at = 0;
         files && keyed && (at = command.find(kCardPrefix, at)) != std::string::npos;) {
      command.replace(at, kCardPrefix.size(), "/dev/shm/update-wf.XXXXXX/");
    }
    if (files) b.waveform = command;
  }
  return b;
}

std::string BeforeText(const BeforeModules &b) {
  std::string text;
  if (!b.format.empty()) text = "formats partition 1";
  if (!b.waveform.empty()) text += std::string(text.empty() ? "" : " and ") + "runs update-wf";
  return text;
}

struct Prediction {
  RunEnding ending = RunEnding::kSuccess;
  int code = 0;  // the failure's code
  std::string text;
};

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
  for (int i = 0; i < kModuleCount; ++i) rows.push_back({kUpdateSteps[i].slot, "none", why});
  return rows;
}

// The updater's own package check (updater/package_gate.cpp), as an updater
// built with `keys` makes it, on the reader and store plan loaded: empty when
// it passes, else the line it ends the run with, without its banner.
std::string GateRefusal(bool factory, FILE *package, UpdatePackageInfoGetter *reader,
                        BuiltinInfoGetter *store, const std::vector<PublicKey> &keys,
                        uint32_t sectors, SlotDigests *digests, int *code) {
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  File said(tmpfile());
  if (!said) {
    *code = kErrNoMemory;
    return "the package check could not be made: no room for its output";
  }
  g_updatePackageInfo = reader;
  g_builtinInfo = store;
  // The check's medium pass guards the file system by the disk's size.
  const int savedCount = g_mmcblk;
  g_mmcblk = static_cast<int>(sectors);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(said.get()), STDOUT_FILENO);
  *code = CheckPackage(factory, package, set, digests);
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  g_mmcblk = savedCount;
  g_updatePackageInfo = nullptr;
  g_builtinInfo = nullptr;
  if (*code >= 0) return "";
  // Its last line, banner and spaces taken off.
  std::string text, line;
  rewind(said.get());
  for (int c; (c = fgetc(said.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else if (!line.empty()) {
      text = line;
      line.clear();
    }
  }
  if (!line.empty()) text = line;
  const char *kBanner = "! ";
  const size_t first = text.find_first_not_of(kBanner);
  const size_t last = text.find_last_not_of(kBanner);
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const std::string kError = "ERROR : ";
  if (text.compare(0, kError.size(), kError) == 0) text.erase(0, kError.size());
  return text.empty() ? "the package check fails" : text;
}

// How much of a module the writer finds on the medium already: the blocks
// whose SHA-256 the check's medium pass found there (CheckPackage's `held`).
struct HeldBytes {
  int64_t held = 0;
  std::string whole;  // why the module is written whole, or empty
};

HeldBytes HeldOf(const SlotDigests &digests, int slot, int size, bool compared, uint32_t sectors) {
  HeldBytes h;
  if (!digests.has[slot] || digests.firstBlock[slot] < 0) {
    h.whole = "no block table in the package";
  } else if (!compared && slot != kSlotFileSystem) {
    h.whole = "its region cannot be read";
  } else if (!compared && !LayoutWritten(sectors)) {
    h.whole = "the partition step lays out no table on this disk";
  } else if (!compared) {
    h.whole = "partition 2 is not yet where the partition step puts it";
  } else {
    const unsigned char *held = digests.held.get() + digests.firstBlock[slot];
    for (int64_t b = 0; b < BlockDigestCount(size); ++b) {
      const int64_t at = b * kBlockDigestBlockBytes;
      if (held[b] != 0) h.held += std::min<int64_t>(kBlockDigestBlockBytes, size - at);
    }
  }
  return h;
}

int RunPlan(const char *packagePath, const Device &target, bool factory, bool asJson,
            const std::vector<PublicKey> &keys) {
  UpdatePackageInfoGetter reader;
  File package;
  package_scan::Listing listing;
  // A package the updater cannot open is a failure it predicts, not an error.
  const std::string unopenable = PackageUnopenable(packagePath);
  if (unopenable.empty()) {
    if (!LoadPackage(packagePath, &reader, &package)) return 1;
    if (!package_scan::Scan(package.get(), &listing)) {
      fprintf(stderr, "updpkg: package %s is not a regular file\n", packagePath);
      return 1;
    }
  }
  // The device as info describes it, before the plan lays out its table.
  device_reader::Description description;
  if (asJson && !device_reader::Describe("updpkg", target, &description)) return 1;
  BuiltinInfoGetter store;
  if (!LoadStore(target, &store)) return 1;
  LayOutPartitions(target);
  const OEMInfoModule oemRecord = store.GetOEMInfoModule();
  const std::string device = BoundedText(oemRecord.project, sizeof(oemRecord.project));

  std::vector<PlanRow> rows;
  Prediction prediction;
  int firstStageEnd = -1;  // the row before which the first stage ends
  std::string refusal;
  int refusalCode = 0;
  const bool keyed = !keys.empty();
  SlotDigests digests;
  const bool voltage =
      !target.folder.empty() && ::access((target.folder + kVoltageFlagFile).c_str(), F_OK) == 0;
  if (voltage) {
    prediction = {
        RunEnding::kVoltage, 0,
        std::string("the card's ") + CardFileName(kVoltageFlagFile) + ": nothing else happens"};
    rows = NoneReached("not reached, the voltage step ends the run");
  } else if (!unopenable.empty()) {
    prediction = {RunEnding::kFailure, kErrPackageOpen,
                  unopenable + ": the update fails before any module (code " +
                      std::to_string(kErrPackageOpen) + ")"};
    rows = NoneReached("not reached, " + unopenable);
  } else if (!(refusal = GateRefusal(factory, package.get(), &reader, &store, keys, target.sectors,
                                     &digests, &refusalCode))
                  .empty()) {
    prediction = {RunEnding::kFailure, refusalCode,
                  refusal + ": the update fails before any module (code " +
                      std::to_string(refusalCode) + ")"};
    rows = NoneReached("not reached, the package check fails");
  } else {
    PlanWalker walker(factory, reader, store, oemRecord);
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
    const int firstUnreached = walk.end == UpdateEnd::kFirstStageStop ? walk.at : walk.at + 1;
    for (int i = firstUnreached; i < kModuleCount; ++i) {
      rows.push_back({kUpdateSteps[i].slot, verb, reason});
    }
  }
  BeforeModules before;
  if (!voltage) {
    before = PlanBeforeModules(target, factory, keyed, unopenable.empty() && refusal.empty(),
                               package.get(), keys);
  }
  // An updater without keys has formatted (and run update-wf) before its
  // check refuses the package.
  const std::string done = BeforeText(before);
  if (!done.empty() && (!unopenable.empty() || !refusal.empty())) {
    const std::string kFails = "the update fails before any module";
    const size_t at = prediction.text.find(kFails);
    if (at != std::string::npos) {
      prediction.text.replace(at, kFails.size(),
                              "the update " + done + ", then fails before any module");
    }
  }
  const RunEndingInfo &ending = EndingInfo(prediction.ending);
  // An updater without keys makes its check after the partition step has
  // put partition 2 in place, so its medium pass compares the file system
  // there, whatever the image's table says now.
  const int64_t fsFirst = digests.firstBlock[kSlotFileSystem];
  const int fsSize = reader.GetRecord(kSlotFileSystem).size;
  const bool fsWritten = std::any_of(rows.begin(), rows.end(), [](const PlanRow &r) {
    return r.slot == kSlotFileSystem && r.action == "write";
  });
  if (!keyed && fsWritten && digests.held && digests.has[kSlotFileSystem] && fsFirst >= 0 &&
      !digests.heldKnown[kSlotFileSystem] && LayoutWritten(target.sectors)) {
    digests.heldKnown[kSlotFileSystem] =
        store.FindHeldBlocks(kModules[kSlotFileSystem], fsSize,
                             digests.blockTable.get() + fsFirst * kDigestBytes,
                             digests.held.get() + fsFirst) >= 0;
  }
  std::vector<HeldBytes> held(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].action != "write") continue;
    const int slot = rows[i].slot;
    held[i] =
        HeldOf(digests, slot, reader.GetRecord(slot).size, digests.heldKnown[slot], target.sectors);
  }

  if (asJson) {
    const json described = device_reader::DescriptionJson(description);
    json out;
    out["schema"] = cli::kJsonSchema;
    out["package"] = packagePath;
    out["device"] = target.path;
    out["sectors"] = target.sectors;
    out["versionBlock"] = described["versionBlock"];
    out["partitionTable"] = described["partitionTable"];
    out["project"] = device;
    out["packageProject"] =
        reader.GetOEMInfoData() != nullptr
            ? json(PackageProject(reader.GetOEMInfoData(), reader.GetRecord(kSlotOEMInfo).size))
            : json(nullptr);
    out["mode"] = factory ? "factory" : "normal";
    json b;
    b["writesPartitionTable"] = before.tableWritten;
    b["formatsPartition1"] = before.format.empty() ? json(nullptr) : json(before.format);
    b["waveformCommand"] = before.waveform.empty() ? json(nullptr) : json(before.waveform);
    b["cardFilesNotUsed"] = before.ignored;
    out["beforeModules"] = b;
    out["modules"] = json::array();
    for (const PlanRow &row : rows) {
      const UpdatePackageInfoGetter::Package &record = reader.GetRecord(row.slot);
      json m;
      m["module"] = kModules[row.slot].name;
      m["tag"] = kModules[row.slot].tag;
      m["bytes"] = record.size;
      m["packageVersion"] = record.version;
      m["builtinVersion"] = store.GetVersion(row.slot);
      m["action"] = row.action;
      m["reason"] = row.reason;
      const size_t i = out["modules"].size();
      const bool writes = row.action == "write";
      m["heldBytes"] = writes ? json(held[i].held) : json(nullptr);
      m["writeBytes"] = writes ? json(record.size - held[i].held) : json(nullptr);
      m["writtenWhole"] = writes && !held[i].whole.empty() ? json(held[i].whole) : json(nullptr);
      out["modules"].push_back(m);
    }
    out["ending"] = ending.name;
    out["code"] = prediction.code != 0 ? json(prediction.code) : json(nullptr);
    out["message"] = prediction.text;
    if (package) {
      rewind(package.get());
      out["manifest"] = SummarizeManifest(package.get(), keys).json;
    } else {
      out["manifest"] = nullptr;
    }
    out["warnings"] = listing.warnings;
    out["status"] = ending.status;
    printf("%s\n", out.dump(2).c_str());
    return ending.status;
  }

  printf("device  %s: %" PRIu32 " sectors, %s, project \"%s\"\n", target.path.c_str(),
         target.sectors, store.HasBuiltinInfo() ? "version block found" : "no version block",
         device.c_str());
  printf("package %s\n", packagePath);
  printf("mode    %s\n\n", factory ? "factory" : "normal");
  if (voltage) {
    printf("before any module: nothing (the voltage step)\n");
  } else if (!before.tableWritten && before.format.empty() && before.waveform.empty()) {
    printf("before any module: nothing on the device%s\n",
           keyed && (!unopenable.empty() || !refusal.empty()) ? " (the package is refused first)"
                                                              : "");
  } else {
    printf("before any module:\n");
    if (before.tableWritten) printf("  writes the partition table\n");
    if (!before.format.empty()) printf("  formats partition 1 (%s)\n", before.format.c_str());
    if (!before.waveform.empty()) printf("  runs %s\n", before.waveform.c_str());
  }
  for (const std::string &why : before.ignored)
    printf("  does not use card file %s\n", why.c_str());
  printf("\n");
  printf("%-14s %10s %10s %10s %10s %10s  %s\n", "module", "size", "package", "built-in", "held",
         "write", "plan");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<int>(i) == firstStageEnd) {
      printf("-- first stage ends: version block written, reboot flag 1, restart\n");
    }
    const PlanRow &row = rows[i];
    const UpdatePackageInfoGetter::Package &record = reader.GetRecord(row.slot);
    std::string heldText = "-", writeText = "-";
    if (row.action == "write") {
      heldText = std::to_string(held[i].held);
      writeText = std::to_string(record.size - held[i].held);
    }
    printf("%-14s %10d %10d %10d %10s %10s  %s: %s\n", kModules[row.slot].name, record.size,
           record.version, store.GetVersion(row.slot), heldText.c_str(), writeText.c_str(),
           row.action.c_str(), row.reason.c_str());
  }
  printf("\n");
  // held: the blocks whose SHA-256 the device matches, neither read nor written.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (held[i].whole.empty()) continue;
    printf("%s: nothing held, written whole: %s\n", kModules[rows[i].slot].name,
           held[i].whole.c_str());
  }
  for (const std::string &w : listing.warnings) printf("warning: %s\n", w.c_str());
  printf("outcome: %s: %s\n", ending.name, prediction.text.c_str());
  return ending.status;
}

int Plan(int argc, char **argv);

const std::string kPlanSummary =
    "What an update of DEVICE (a device image or a devsim folder) with the package PKG\n"
    "(\"-\": standard input) would do, module by module, and why; writes nothing.\n" +
    cli::Wrap("Its status is that of the ending it predicts: " + RunEndingsText(true) + ".", 88);

}  // namespace

const cli::Command updpkg::kPlan = {
    "updpkg",
    "plan",
    "PKG DEVICE",
    kPlanSummary.c_str(),
    {{"factory", 0, nullptr, "as in factory mode (the updater's first argument not 0)"},
     {"json", 0, nullptr, "one JSON object (README: updpkg plan --json)"},
     {"key", 0, "PUBLIC",
      "as an updater built with this public key (updpkg keygen); may be given more than "
      "once",
      true}},
    Plan};

namespace {

int Plan(int argc, char **argv) {
  Flags flags;
  std::vector<const char *> operands;
  const int parsed = ParseFlags(updpkg::kPlan, argc, argv, 2, &flags, &operands);
  if (parsed >= 0) return parsed;
  const int misplaced = updpkg_device::CheckOperands(updpkg::kPlan, operands);
  if (misplaced >= 0) return misplaced;
  Device device;
  if (!ResolveDevice(operands[1], &device)) return cli::kExitError;
  return RunPlan(operands[0], device, flags.factory, flags.json, flags.keys);
}

}  // namespace
