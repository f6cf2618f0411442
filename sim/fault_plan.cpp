// The fault plan.
#include "sim/fault_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/device_paths.h"
#include "sim/descriptors.h"
#include "sim/root.h"

namespace sim {

namespace {

// PowerOnFaultPlan replaces this one plan whole, and the queries below read it on each call. Until
// then it is a default plan, which holds no faults.
FaultPlan &ThePlan() {
  static FaultPlan plan;
  return plan;
}

// The reads of this power-on, per path and under the card.
struct ReadCounts {
  // Counted only for paths that a read-error line names; ReadFails adds to it.
  std::map<std::string, int> ofPath;
  // Counted only for paths that reopen-differs lists; CountOpen adds to it.
  std::map<std::string, int> opensOf;
  // One count shared by all paths under kCardDir, not one per file.
  int ofCard = 0;
  // Once set by ReadFails it stays set until the next power-on replaces the counts.
  bool cardGone = false;
};

ReadCounts &Counts() {
  static ReadCounts counts;
  return counts;
}

constexpr char kCardDir[] = "/mnt/updatesd";

// Matches whole path components: "/mnt/updatesd/a" lies under "/mnt/updatesd", "/mnt/updatesd2"
// does not. `dir` must not be empty, as its last character is read; the parser admits only paths
// that begin with "/".
bool Under(const std::string &path, const std::string &dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

}  // namespace

namespace {

// A count of writes or flushes: digits only, from 1.
bool Count(const std::string &arg, int *out) {
  // Nine digits at most, so the largest value, 999999999, fits an int and atoi cannot overflow.
  if (arg.empty() || arg.size() > 9 || arg.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::atoi(arg.c_str());
  // "0" and "000" pass the digit test and are turned down here.
  return *out > 0;
}

bool IsDevice(const std::string &path) {
  int partition = 0;
  return Classify(path, &partition) != Kind::kPlain && path != kFramebufferDevice;
}

}  // namespace

FaultPlan ParseFaultPlan(const std::string &text, std::string *error) {
  FaultPlan plan;
  std::string wrong;
  size_t at = 0;
  // The number goes up for skipped lines too, so a mistake is reported at its line in the file.
  // The first mistake ends the loop.
  for (int number = 1; at < text.size() && wrong.empty(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Only the end of the line was trimmed: a "#" after leading spaces starts no comment, and such
    // a line ends as an unknown fault with an empty word.
    if (line.empty() || line[0] == '#') continue;
    if (line == "fsync-does-nothing") {
      plan.fsyncDoesNothing = true;
      continue;
    }
    // The first space ends the word. A second space would stay at the front of the argument, which
    // then fails the count or path check.
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    // A word selects at most one of the two lists, `counts` or `paths`; the words that fit neither
    // are handled one by one further down.
    std::vector<int> *counts = word == "power-cut-at-write"          ? &plan.powerCutAtWrite
                               : word == "power-cut-at-flush"        ? &plan.powerCutAtFlush
                               : word == "medium-corrupts-write"     ? &plan.mediumCorruptsWrite
                               : word == "refuse-write"              ? &plan.refuseWrite
                               : word == "corrupt-readback-of-write" ? &plan.corruptReadbackOfWrite
                                                                     : nullptr;
    std::vector<std::string> *paths = word == "held-open"         ? &plan.heldOpen
                                      : word == "fail-open"       ? &plan.failOpen
                                      : word == "write-protected" ? &plan.writeProtected
                                      : word == "rereads-differ"  ? &plan.rereadsDiffer
                                      : word == "reopen-differs"  ? &plan.reopenDiffers
                                      : word == "count-reads"     ? &plan.countReads
                                                                  : nullptr;
    int count = 0;
    if (counts != nullptr) {
      if (Count(arg, &count)) {
        counts->push_back(count);
      } else {
        wrong = "'" + arg + "' is not a count from 1";
      }
    } else if (paths != nullptr) {
      if (arg.empty() || arg[0] != '/') {
        wrong = "'" + arg + "' is not an absolute path";
      } else if (paths == &plan.heldOpen && !IsDevice(arg)) {
        wrong = "'" + arg + "' names no device (the disk or a partition)";
      } else {
        paths->push_back(arg);
      }
    } else if (word == "read-error") {
      // The last space splits path from count, so the path may hold spaces: "/mnt/updatesd/a b 3"
      // gives "/mnt/updatesd/a b" and 3. Without a space the count is empty and is refused.
      const size_t last = arg.rfind(' ');
      const std::string path = last == std::string::npos ? arg : arg.substr(0, last);
      const std::string nth = last == std::string::npos ? "" : arg.substr(last + 1);
      if (path.empty() || path[0] != '/') {
        wrong = "'" + path + "' is not an absolute path";
      } else if (!Count(nth, &count)) {
        wrong = "'" + nth + "' is not a count from 1";
      } else {
        plan.readError.emplace_back(path, count);
      }
    } else if (word == "card-removed") {
      if (Count(arg, &count)) {
        // A single value, so a later card-removed line replaces an earlier one, while the list
        // faults add up.
        plan.cardRemoved = count;
      } else {
        wrong = "'" + arg + "' is not a count from 1";
      }
    } else if (word == "power-cut-cache") {
      // "seeded " is 7 characters long. A seed has at most 19 digits, which always fits 64 bits. A
      // missing seed leaves this empty and falls through to the mistake below.
      const std::string seed = arg.compare(0, 7, "seeded ") == 0 ? arg.substr(7) : "";
      if (arg == "kept") {
        plan.cutModel = CutModel::kKept;
      } else if (arg == "lost") {
        plan.cutModel = CutModel::kLost;
      } else if (!seed.empty() && seed.size() <= 19 &&
                 seed.find_first_not_of("0123456789") == std::string::npos) {
        plan.cutModel = CutModel::kSeeded;
        plan.cutSeed = std::strtoull(seed.c_str(), nullptr, 10);
      } else {
        wrong = "'" + arg + "' is no cache model (kept, lost or seeded SEED)";
      }
    } else {
      wrong = "unknown fault '" + word + "'";
    }
    if (!wrong.empty()) wrong = "line " + std::to_string(number) + ": " + wrong;
  }
  // After a mistake the returned plan still holds the faults of the lines before it, so a caller
  // must look at `error` before using it.
  if (error != nullptr) *error = wrong;
  return plan;
}

void PowerOnFaultPlan() {
  const std::string &root = RootPath();
  std::string error;
  // Plan and counts are replaced together, so that counts of an earlier power-on never meet a new
  // plan.
  ThePlan() = root.empty() ? FaultPlan() : ParseFaultPlan(ReadSmallFile(root + "/faults"), &error);
  Counts() = ReadCounts();
  if (!error.empty()) {
    // A test must not pass on a plan that was never applied.
    std::fprintf(stderr, "%s: fault plan %s/faults, %s: the simulated device does not start\n",
                 program_invocation_short_name, root.c_str(), error.c_str());
    // _exit does not flush stdio, so output still buffered would be lost without this.
    std::fflush(stdout);
    ::_exit(kBadFaultPlanStatus);
  }
}

const FaultPlan &Faults() { return ThePlan(); }

bool Listed(const std::vector<int> &list, int value) {
  for (int v : list) {
    if (v == value) return true;
  }
  return false;
}

bool WriteProtected(const std::string &device) {
  for (const std::string &p : ThePlan().writeProtected) {
    if (Under(device, p)) return true;
  }
  return false;
}

// Its two tests are the ones by which ReadFails counts: the card by directory, read-error by exact
// path. Keep both in step. Asking here counts nothing.
bool ReadsCounted(const std::string &device) {
  if (ThePlan().cardRemoved > 0 && Under(device, kCardDir)) return true;
  for (const auto &fault : ThePlan().readError) {
    if (fault.first == device) return true;
  }
  return false;
}

bool ReadFails(const std::string &device) {
  ReadCounts &counts = Counts();
  bool fails = false;
  if (ThePlan().cardRemoved > 0 && Under(device, kCardDir)) {
    // With card-removed 3, reads 1 and 2 pass, the third sets cardGone, and it and every later one
    // fail.
    if (++counts.ofCard >= ThePlan().cardRemoved) counts.cardGone = true;
    fails = counts.cardGone;
  }
  bool named = false;
  // Looked up before counting, so that a path with several read-error lines is counted once a
  // read: with counts 2 and 4, its second and fourth reads fail.
  for (const auto &fault : ThePlan().readError) named = named || fault.first == device;
  if (named) {
    const int n = ++counts.ofPath[device];
    for (const auto &fault : ThePlan().readError) {
      if (fault.first == device && fault.second == n) fails = true;
    }
  }
  if (fails) errno = EIO;
  return fails;
}

// Only reports what ReadFails has latched; it neither counts nor sets errno.
bool CardGone(const std::string &device) { return Counts().cardGone && Under(device, kCardDir); }

bool RereadsDiffer(const std::string &device) {
  for (const std::string &p : ThePlan().rereadsDiffer) {
    if (p == device) return true;
  }
  return false;
}

bool CountOpen(const std::string &device, std::string *host) {
  bool listed = false;
  for (const std::string &p : ThePlan().reopenDiffers) listed = listed || p == device;
  // The order matters: an unlisted path returns before it is counted, and the first open of a
  // listed one leaves `*host` as it was.
  if (!listed || ++Counts().opensOf[device] == 1) return true;
  const std::string other = RootPath() + "/devsim/reopened" + device;
  // Makes each parent directory in turn, starting with devsim, as the search begins past the slash
  // after the root. Results of mkdir are ignored because the directories may exist already.
  for (size_t slash = other.find('/', RootPath().size() + 1); slash != std::string::npos;
       slash = other.find('/', slash + 1)) {
    ::mkdir(other.substr(0, slash).c_str(), 0755);
  }
  // Read afresh at each later open, so the inverted copy follows the file's present contents.
  std::string bytes = ReadSmallFile(*host);
  for (char &c : bytes) c = static_cast<char>(~c);
  if (!ReplaceHostFile(other, bytes)) {
    errno = EIO;
    return false;
  }
  *host = other;
  return true;
}

bool CountsReads(const std::string &device) {
  for (const std::string &p : ThePlan().countReads) {
    if (p == device) return true;
  }
  return false;
}

// Matches the exact path, unlike WriteProtected, which also covers what lies beneath. It sets no
// errno; that is left to the caller.
bool FailsOpen(const std::string &device) {
  for (const std::string &p : ThePlan().failOpen) {
    if (p == device) return true;
  }
  return false;
}

}  // namespace sim
