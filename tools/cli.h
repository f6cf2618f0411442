// Command lines of the desk tools (updpkg, devsim): getopt_long over a table
// of options, with the help text made from the same table, and the exit
// statuses and streams they share.
//
// Every command takes -h/--help (help on standard output, status 0),
// --name=value and --name value, and -- before operands that begin with a
// dash. An unknown option or a missing value is a usage error: one line on
// standard error, status 2, and the command does nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cli {

// Exit statuses every tool shares; each tool documents the ones above 2.
// The same mistake gets the same number in every tool: 2 when the command
// line alone shows it (an unknown option, a value out of its form or range,
// operands missing or in the wrong order), 1 when a file or the machine
// does (missing, unreadable, already there, not a device, a refusal).
constexpr int kExitOk = 0;
constexpr int kExitError = 1;  // the tool could not do its work
constexpr int kExitUsage = 2;  // the command line is wrong; nothing was done

// The revision of the shape of every --json document of the desk tools, its
// first member "schema": raised when a member changes its name, type or
// meaning (README: "JSON").
constexpr int kJsonSchema = 2;

struct Option {
  const char *name;  // long name, without the dashes
  char letter;       // short form, or 0
  // The value's name in the help, or nullptr for a switch; "[NAME]": a value
  // that may be left out, given only as --name=value (long options alone).
  const char *value;
  const char *help;
  bool repeatable = false;  // may be given more than once ("..." in the synopsis)
};

// One command of a desk tool, all that is said of it: its help, its line of
// the tool's overview (tools/dispatcher.h) and the function that runs it.
struct Command {
  const char *tool;      // "updpkg"
  const char *name;      // "create"
  const char *operands;  // "OUT TAG=FILE:VERSION ..."
  const char *summary;   // what it does, one or more lines
  std::vector<Option> options;
  // Runs the command on its arguments from its name on (argv[0] is the
  // name); returns the tool's exit status.
  int (*run)(int argc, char **argv) = nullptr;
  // The options' part of the synopsis when they go together in ways the
  // table cannot say (one needs another, one excludes others), lines parted
  // by '\n'; nullptr: made from the options, in their order.
  const char *synopsis = nullptr;
};

// Called once per option given, in order, with the option's index in
// Command::options and its value (nullptr for a switch). Returns an empty
// text to accept it, else what is wrong with the value.
using OnOption = std::function<std::string(int index, const char *value)>;

// Parses argv[1..argc) (argv[0] is the command's name). Operands, in order,
// go to *operands. Returns -1 when the command should go on, or the exit
// status it must end with: 0 after --help, 2 after a usage error.
int Parse(const Command &command, int argc, char **argv, const OnOption &onOption,
          std::vector<const char *> *operands);

void PrintHelp(const Command &command, FILE *to);

// "TOOL NAME: message" and a pointer to --help on standard error; returns 2.
int UsageError(const Command &command, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// "TOOL: message" on standard error; returns `status`.
int Fail(const char *tool, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The version line of every tool: the project's version, the commit it was
// built from (git describe, when built from a checkout) and the build date
// and time of the updater's banner, which come from the same commit.
void PrintVersion(const char *tool);

// `text` broken at its spaces into lines of at most `width` columns (a
// longer word stands alone): the first begins at column `indent` (what
// stands before it is the caller's), each later one after `indent` spaces.
// No line end after the last.
std::string Wrap(const std::string &text, size_t width, size_t indent = 0);

// A whole decimal number in range, nothing before or after it.
bool ParseInt32(const char *text, int32_t *value);
bool ParseInt64(const char *text, int64_t *value);

// A byte count: digits with an optional unit, K, M, G, T or KiB, MiB, GiB,
// TiB (powers of 1024) or s (512-byte sectors); bytes when none is given.
// False on anything else, on a negative count and on overflow, with *why
// (when given) naming the mistake and the accepted forms.
bool ParseSize(const char *text, uint64_t *bytes, std::string *why = nullptr);
extern const char kSizeForms[];  // the accepted forms, for help texts

// Progress of long work on standard error: shown only when standard error is
// a terminal, the work is over kProgressLeast bytes and not `quiet`, so that
// scripts and JSON see nothing of it. One line, rewritten in place: bytes
// done of the total and the rate; Done() ends it.
constexpr uint64_t kProgressLeast = uint64_t{4} << 20;
class Progress {
 public:
  Progress(const char *what, uint64_t total, bool quiet);
  ~Progress() { Done(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  bool shown() const { return shown_; }
  void Add(uint64_t bytes);
  void Done();

 private:
  void Show(bool last);
  const char *what_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool shown_;
  double start_ = 0, lastShown_ = 0;
};

// A stream that reads `f` (and owns it) and tells `progress` of every byte
// read; `f` itself when progress is not shown. nullptr when it cannot be made
// (f is closed).
FILE *CountReads(FILE *f, Progress *progress);

// Opens a file to read; "-" is standard input, copied into a temporary file
// so that it can be measured and positioned like a file. nullptr on failure,
// with errno set.
FILE *OpenInput(const char *path);
bool IsStream(const char *path);

// The one owner of an open stream in the desk tools: closed when it goes,
// unless released first.
class File {
 public:
  explicit File(FILE *f = nullptr) : f_(f) {}
  ~File() {
    if (f_ != nullptr) fclose(f_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  File(File &&other) noexcept : f_(other.Release()) {}
  FILE *get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  FILE *Release() {
    FILE *f = f_;
    f_ = nullptr;
    return f;
  }
  void Reset(FILE *f) {
    if (f_ != nullptr) fclose(f_);
    f_ = f;
  }
  // Closes now and tells whether everything written reached the file.
  bool Close() {
    const bool ok = f_ != nullptr && fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE *f_;
};

}  // namespace cli
