// devsim run: the updater's runs on a device, one after another while it
// asks for a restart and the card is in, each run's output saved in
// log/run-N.out.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "sim/devsim/firmware.h"
#include "sim/sim.h"
#include "tools/cli.h"
#include "tools/dispatcher.h"
#include "tools/run_endings.h"

#ifndef DEVSIM_BUILD_UPDATER
// The fallback when the build passes no path. DefaultUpdater looks at the first character to see
// whether there is one to try.
#define DEVSIM_BUILD_UPDATER ""
#endif

namespace devsim {

namespace {

// The logs whose length devsim/runs records at the start of each run.
const char *const kRunLogs[] = {"commands", "eink", "sleep", "echo", "events", "update-wf"};

// Picks the updater when --updater is not given: a non-empty DEVSIM_UPDATER as it stands, then
// updater-sim in devsim's own folder, then the build's path taken relative to that folder.
std::string DefaultUpdater(const char *self) {
  const char *env = std::getenv("DEVSIM_UPDATER");
  if (env != nullptr && env[0] != '\0') return env;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  // When the link cannot be read, the caller's `self` stands in.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string me = n > 0 ? std::string(buf, static_cast<size_t>(n)) : self;
  const size_t slash = me.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : me.substr(0, slash);
  const std::string beside = folder + "/updater-sim";
  if (Exists(beside)) return beside;
  const std::string inBuild = folder + "/" + DEVSIM_BUILD_UPDATER;
  // When neither file exists the path beside devsim is returned all the same, so the failure to
  // start names the place where the updater was expected.
  return DEVSIM_BUILD_UPDATER[0] != '\0' && Exists(inBuild) ? inBuild : beside;
}

// Runs the updater once; returns its wait status, or -1 when it could not be
// started. Its standard output goes to ours and to `out`; its standard error
// into *err, which the caller passes on.
int RunOnce(const std::string &root, const std::string &updater, const std::string &argv0,
            const std::string &mode, const std::string &package, const std::string &outPath,
            std::string *err) {
  int out[2], report[2];
  // Standard error goes to a temporary file and not to a second pipe: the loop below reads only
  // standard output, and an updater blocked on a full error pipe would never finish.
  FILE *errors = std::tmpfile();
  if (errors == nullptr) return -1;
  // The report pipe tells a failed exec from a program that ran. A successful exec closes its
  // write end, so the parent reads end of file; a failed one leaves the child running to write its
  // errno there.
  if (::pipe(out) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    std::fclose(errors);
    return -1;
  }
  // Empties our buffer before the fork, so that the child does not inherit a copy of pending text.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(out[0]);
    ::close(report[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    ::dup2(fileno(errors), STDERR_FILENO);
    ::setenv("DEVSIM_ROOT", root.c_str(), 1);
    char *args[] = {const_cast<char *>(argv0.c_str()), const_cast<char *>(mode.c_str()),
                    const_cast<char *>(package.c_str()), nullptr};
    ::execv(updater.c_str(), args);
    // Kept at once, since the calls that follow may change errno.
    const int e = errno;
    // The empty branch only takes up the result: if even this write fails, the child has no other
    // way to report and just exits.
    if (::write(report[1], &e, sizeof e) < 0) {
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  // A log that cannot be opened does not stop the run; its output is then only passed on to
  // standard output.
  FILE *saved = std::fopen(outPath.c_str(), "wb");
  char buf[4096];
  // Reading ends when the last write end of the pipe is closed. That is why the parent closed its
  // own copy above, and why a process that the updater leaves behind with its output open keeps
  // this loop waiting.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    // Flushed for each piece, so the updater's output shows while it runs.
    std::fflush(stdout);
    if (saved != nullptr) std::fwrite(buf, 1, static_cast<size_t>(n), saved);
  }
  if (saved != nullptr) std::fclose(saved);
  ::close(out[0]);
  int status = 0;
  // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit. A
  // signal that interrupts the wait just repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child wrote through a duplicate of this descriptor and so moved the shared file position;
  // without going back to the start nothing would be read.
  std::rewind(errors);
  err->clear();
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, errors)) > 0) err->append(buf, got);
  std::fclose(errors);
  int execError = 0;
  // A whole int means that exec failed; end of file gives 0 bytes and means that the updater did
  // start.
  const bool failed = ::read(report[0], &execError, sizeof execError) == sizeof execError;
  ::close(report[0]);
  if (failed) {
    Error("cannot start " + updater + ": " + std::strerror(execError));
    return -1;
  }
  return status;
}

int Run(int argc, char **argv);

// Has to stay defined above kRun, which keeps a pointer into this string: objects in one file are
// initialized from top to bottom, so the text is ready when kRun takes it.
const std::string kRunSummary =
    "Runs the updater on the device DIR with its two arguments, MODE (a decimal number,\n"
    "0: normal mode; a negative one after --) and PACKAGE (a path on the device,\n"
    "/mnt/updatesd/...), again after each restart while the card is in, but not after a\n"
    "success (the device's start script does not run a package again). Each run's output\n"
    "goes to standard output and DIR/log/run-N.out, and its ending is named. A fault plan\n"
    "with a mistake, or a program that prints no banner of the updater, is an error (1).\n"
    "A device whose Boot, or both of whose systems, the last run left neither its own nor\n"
    "the package's does not start, and no run is made (in factory mode the line starts it\n"
    "its own way: --factory-start).\n" +
    cli::Wrap("The exit status is that of the last run's ending: " + RunEndingsText(false) + ".",
              88);

}  // namespace

// As with kCreate, the positions of the options are the indexes that Run's callback compares with:
// max-runs 0, updater 1, argv0 2, mode-text 3, factory-start 4.
const cli::Command kRun = {
    "devsim",
    "run",
    "DIR MODE PACKAGE",
    kRunSummary.c_str(),
    {
        {"max-runs", 0, "N", "at most N runs (1 to 1000); 2"},
        {"updater", 0, "PATH", "the updater to run; updater-sim beside devsim"},
        {"argv0", 0, "NAME", "the updater's argv[0]; /usr/bin/updater"},
        {"mode-text", 0, nullptr,
         "pass MODE to the updater as it is, whatever its text (tests of the updater's parse)"},
        {"factory-start", 0, nullptr,
         "in factory mode, start a device that cannot start itself, as the line does"},
    },
    Run};

namespace {

// The end of the updater's banner on standard output, the first thing it
// prints, and the line after it.
bool HasBanner(const std::string &out) {
  // The match begins with a newline, so the dashes must fill a line of their own and be followed
  // by a blank line and the mode's line.
  return out.find("\n------------\n\nfactoryMode : ") != std::string::npos;
}

// A number outside the 32-bit int range counts as no number.
bool LooksLikeNumber(const std::string &text) {
  long long n = 0;
  return ParseInt(text, INT32_MIN, INT32_MAX, &n);
}

// The simulated device's refusal of a fault plan with a mistake, as its
// standard error says it ("...faults, line N: MISTAKE: the simulated device
// does not start"), told with the line that was wrong; "" for anything else.
std::string FaultPlanMistake(const std::string &root, const std::string &err) {
  const std::string faults = root + "/faults, line ";
  const size_t at = err.find(faults);
  // When the first search found nothing, this one starts at npos and finds nothing either, so both
  // can be tested together below.
  const size_t end = err.find(": the simulated device does not start", at);
  if (at == std::string::npos || end == std::string::npos) return "";
  const std::string mistake = err.substr(at + faults.size(), end - at - faults.size());
  // strtol stops at the colon after the number and gives 0 when there are no digits.
  const long number = std::strtol(mistake.c_str(), nullptr, 10);
  const std::vector<std::string> lines = Lines(Slurp(root + "/faults"));
  // Lines are counted from 1 and the vector from 0. A number outside the file gives an empty
  // quotation instead of a read past the end.
  const std::string line =
      number >= 1 && static_cast<size_t>(number) <= lines.size() ? lines[number - 1] : "";
  return root + "/faults line " + mistake + " (\"" + line +
         "\"): the simulated device does not start, so no run was made";
}

// The updater's own words for its endings, on standard output.
constexpr char kEndBanner[] = "------               The End         ---------";
constexpr char kWrongPackage[] = "Wrong update package!";

// Status 0 without a restart is kVoltage; with one, the updater's words decide between
// kWrongPackage and kFirstStage. Status 1 is a success only together with the end banner,
// restarted or not. Anything else, such as 137 for a killed updater, is a failure. Run has dealt
// with power cuts and a missing banner before it asks.
RunEnding Classify(int exitStatus, bool restarted, const std::string &out) {
  if (exitStatus == 0) {
    if (!restarted) return RunEnding::kVoltage;
    return out.find(kWrongPackage) != std::string::npos ? RunEnding::kWrongPackage
                                                        : RunEnding::kFirstStage;
  }
  if (exitStatus == 1 && out.find(kEndBanner) != std::string::npos) return RunEnding::kSuccess;
  return RunEnding::kFailure;
}

// The updater opens PACKAGE inside the device folder; one that is not on the
// card is most often a host path given by mistake.
void WarnAboutPackage(const std::string &root, const std::string &package) {
  // The closing slash belongs to the comparison, so a sibling such as /mnt/updatesd2/x is not
  // taken for the card. Both cases only warn, and the run goes ahead.
  const std::string card = "/mnt/updatesd/";
  if (package.compare(0, card.size(), card) != 0) {
    std::fprintf(stderr,
                 "devsim: warning: %s is not a path on the simulated card (%s...): the updater "
                 "looks for it inside %s\n",
                 package.c_str(), card.c_str(), root.c_str());
  } else if (!Exists(root + package)) {
    std::fprintf(stderr, "devsim: warning: the simulated card holds no %s (%s%s)\n",
                 package.c_str(), root.c_str(), package.c_str());
  }
}

int Run(int argc, char **argv) {
  std::string updater, argv0 = "/usr/bin/updater";
  long long maxRuns = 2;
  bool modeText = false, factoryStart = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kRun, argc, argv,
      [&](int index, const char *value) -> std::string {
        if (index == 0) return ParseInt(value, 1, 1000, &maxRuns) ? "" : "not from 1 to 1000";
        if (index == 3) {
          modeText = true;
          return "";
        }
        if (index == 4) {
          factoryStart = true;
          return "";
        }
        (index == 1 ? updater : argv0) = value;
        // Only --updater and --argv0 get this far; the other indexes have returned above.
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 3) return cli::UsageError(kRun, "DIR, MODE and PACKAGE are needed");
  const std::string mode = operands[1], package = operands[2];
  if (!modeText && !LooksLikeNumber(mode)) {
    // A path as MODE and a number as PACKAGE mean that the two were most likely swapped, which
    // deserves a clearer message than the general one.
    if (mode.find('/') != std::string::npos && LooksLikeNumber(package)) {
      return cli::UsageError(kRun,
                             "MODE %s looks like a path and PACKAGE %s like a number: the "
                             "order is DIR MODE PACKAGE",
                             mode.c_str(), package.c_str());
    }
    return cli::UsageError(kRun,
                           "MODE %s is not a decimal number (0: normal mode, any other: factory "
                           "mode; --mode-text passes it as it is)",
                           mode.c_str());
  }
  char resolved[PATH_MAX];
  // Everything below uses the absolute path without links: the updater gets it in DEVSIM_ROOT, and
  // FaultPlanMistake searches for it word for word in the updater's messages.
  if (::realpath(operands[0], resolved) == nullptr ||
      !Exists(std::string(resolved) + "/devsim/panel")) {
    return Error(std::string(operands[0]) + " is not a device folder");
  }
  const std::string root = resolved;
  WarnAboutPackage(root, package);
  if (updater.empty()) updater = DefaultUpdater(cli::Self());
  // The package as the device's card holds it, for the device's start.
  const std::string packageOnHost = package[0] == '/' ? root + package : "";
  // Text that does not begin with a number gives 0, normal mode; this can happen only with
  // --mode-text.
  const bool factoryMode = std::strtol(mode.c_str(), nullptr, 10) != 0;

  const std::string runsFile = root + "/devsim/runs";
  // devsim/runs holds one line a run, so numbering goes on across calls: after three lines the
  // next run is 4, saved in log/run-4.out.
  int number = static_cast<int>(CountLines(runsFile));
  // Only a starting value: at least one pass is made, and each pass either returns or sets it.
  RunEnding last = RunEnding::kFailure;
  for (long long done = 0; done < maxRuns; ++done) {
    ++number;
    // Has to come before the updater runs: for a module without a record it takes the digest of
    // what the region holds now, and a run may change that.
    const std::string cannotStart = CheckStart(root, packageOnHost);
    // Going on in spite of the finding takes both a factory mode and --factory-start. Otherwise
    // the loop ends before a line is added to devsim/runs, so this number is used again next time.
    if (!cannotStart.empty() && !(factoryMode && factoryStart)) {
      last = factoryMode ? RunEnding::kNeedsFactoryStart : RunEnding::kBricked;
      std::printf("devsim: run %d: %s: %s\n", number, EndingInfo(last).name, cannotStart.c_str());
      break;
    }
    // Builds a line such as "4 commands=12 eink=0 ... frames=3". The counts are taken before the
    // updater starts and so mark where this run's own entries begin.
    std::string start = std::to_string(number);
    for (const char *log : kRunLogs) {
      start += std::string(" ") + log + "=" + std::to_string(CountLines(root + "/log/" + log));
    }
    start += " frames=" + std::to_string(ReadFrames(root).size());
    // Kept so that a refused fault plan can be undone exactly. hadRuns tells a missing file, which
    // is to be removed again, from an empty one.
    const bool hadRuns = Exists(runsFile);
    const std::string runsBefore = Slurp(runsFile);
    WriteText(runsFile, start + "\n", true);
    ::unlink((root + "/devsim/reboot-requested").c_str());
    ::unlink((root + "/devsim/power-cut").c_str());

    const std::string outPath = root + "/log/run-" + std::to_string(number) + ".out";
    std::string err;
    const int status = RunOnce(root, updater, argv0, mode, package, outPath, &err);
    if (status == -1) return 1;
    // A death by signal becomes 128 plus its number, as in a shell: signal 9 gives 137.
    const int exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : status;
    // The status alone is not enough, as another program may exit with the same one; the message
    // has to be there too.
    const std::string mistake =
        exitStatus == sim::kBadFaultPlanStatus ? FaultPlanMistake(root, err) : "";
    if (!mistake.empty()) {
      // The device never started: nothing of a run is kept.
      if (hadRuns) {
        WriteText(runsFile, runsBefore, false);
      } else {
        ::unlink(runsFile.c_str());
      }
      ::unlink(outPath.c_str());
      return Error(mistake);
    }
    // Passed on only now, because a mistake in the fault plan is told in devsim's own words above.
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    // Done before any of the exits below, so that modules written in full are recorded even after
    // a power cut and the next CheckStart knows them.
    NoteFirmware(root, packageOnHost);
    std::string cut;
    // Both signs are needed, the file and the exit status. The file was removed before the run, so
    // it speaks of this one. "12" prints as "device write 12", "flush 7" as it is.
    if (ReadFile(root + "/devsim/power-cut", &cut) && exitStatus == sim::kPowerCutStatus) {
      while (!cut.empty() && cut.back() == '\n') cut.pop_back();
      // "K" for device write K, "flush K" for flush K.
      const bool atFlush = cut.compare(0, 6, "flush ") == 0;
      std::printf("devsim: run %d: power cut at %s%s\n", number, atFlush ? "" : "device write ",
                  cut.c_str());
      last = RunEnding::kPowerCut;
      break;
    }
    // The request was also removed before the run, so finding it means that this run asked for the
    // restart.
    const bool restarted = Exists(root + "/devsim/reboot-requested");
    const std::string out = Slurp(outPath);
    if (!HasBanner(out)) {
      return Error("run " + std::to_string(number) + ": " + updater +
                   " printed no banner of the updater (exit status " + std::to_string(exitStatus) +
                   "): not the updater, or it could not start" +
                   (exitStatus == sim::kBadFaultPlanStatus ? " (its fault plan is wrong)" : ""));
    }
    last = Classify(exitStatus, restarted, out);
    std::printf("devsim: run %d: %s (%s, exit status %d)\n", number, EndingInfo(last).name,
                restarted ? "restarted" : "ended", exitStatus);
    // Without this stop the restart would lead to another run of a finished package. A success
    // without a restart leaves by the general test below.
    if (last == RunEnding::kSuccess && restarted) {
      // The device's start script keeps the identity of a package that ran
      // to its end and does not run it again: the next start is an
      // ordinary one.
      std::printf(
          "devsim: no run %d: the package has run to its end, and the device's next "
          "start does not run it again\n",
          number + 1);
      std::fflush(stdout);
      break;
    }
    std::fflush(stdout);
    // Another pass needs both a restart and the card's folder, looked up anew after each run.
    if (!restarted || !Exists(root + "/mnt/updatesd")) break;
  }
  // When the limit of runs stops the loop, this is the ending of the last run made, even if it
  // asked for another restart.
  return EndingInfo(last).status;
}

}  // namespace

}  // namespace devsim
