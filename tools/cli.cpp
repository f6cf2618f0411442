// Option parsing and shared helpers of the desk tools.
#include "tools/cli.h"

#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_version.h"

namespace cli {

namespace {

// Built without exceptions, a failed allocation would abort the tool with a
// core and status 134. Every desk tool instead says so and fails as any
// other error does.
[[noreturn]] void OutOfMemory() {
  // Plain write calls and _exit need no heap, which has just run out. Text still waiting in stdio
  // buffers is not written.
  static const char kText[] = ": out of memory\n";
  const char *name = program_invocation_short_name;
  (void)!::write(STDERR_FILENO, name, std::strlen(name));
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

// Runs before main, so no tool has to install the handler itself. It covers operator new; a failed
// malloc still returns null to its caller.
__attribute__((constructor)) void InstallOutOfMemory() { std::set_new_handler(OutOfMemory); }

// Both values lie above every character code, so they cannot be mistaken for an option letter. An
// option without a letter gets 2000 plus its index, 2003 for the fourth in the table.
constexpr int kHelpValue = 1000;
constexpr int kLongOnlyBase = 2000;

// A value named "[NAME]" may be left out (--name alone); given, it is
// --name=value.
bool IsOptional(const Option &o) { return o.value != nullptr && o.value[0] == '['; }

std::string OptionText(const Option &o) {
  std::string text = o.letter != 0 ? std::string("-") + o.letter + ", " : "    ";
  text += std::string("--") + o.name;
  if (IsOptional(o)) {
    // Skips the '[' of the value's name and puts "[=" before the rest, so "[NAME]" becomes
    // "--name[=NAME]".
    text += std::string("[=") + (o.value + 1);
  } else if (o.value != nullptr) {
    text += std::string("=") + o.value;
  }
  return text;
}

}  // namespace

void PrintHelp(const Command &command, FILE *to) {
  fprintf(to, "usage: %s %s%s%s\n", command.tool, command.name,
          command.options.empty() ? "" : " [OPTION]...",
          *command.operands != '\0' ? (std::string(" ") + command.operands).c_str() : "");
  fprintf(to, "%s\n", command.summary);
  fprintf(to, "\noptions:\n");
  std::vector<Option> all = command.options;
  // Parse handles help on its own and no command lists it, so the line is added to a copy of the
  // table here.
  all.push_back({"help", 'h', nullptr, "show this help and do nothing else"});
  for (const Option &o : all) {
    const std::string text = OptionText(o);
    fprintf(to, "  %-26s %s\n", text.c_str(), o.help);
  }
}

int UsageError(const Command &command, const char *format, ...) {
  fprintf(stderr, "%s %s: ", command.tool, command.name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, " (%s %s --help)\n", command.tool, command.name);
  return kExitUsage;
}

int Fail(const char *tool, int status, const char *format, ...) {
  fprintf(stderr, "%s: ", tool);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return status;
}

// Builds getopt's short and long tables from the command's options, then passes each option to
// onOption while the scan still runs. A later mistake can therefore end the command after earlier
// options were passed on, so a callback should record values and leave the work until Parse
// returns -1.
int Parse(const Command &command, int argc, char **argv, const OnOption &onOption,
          std::vector<const char *> *operands) {
  // A leading ':' makes getopt report a missing value as ':' and print nothing.
  std::string shortOptions = ":h";
  std::vector<struct option> longOptions;
  for (size_t i = 0; i < command.options.size(); ++i) {
    const Option &o = command.options[i];
    const int val = o.letter != 0 ? o.letter : kLongOnlyBase + static_cast<int>(i);
    if (o.letter != 0) {
      shortOptions += o.letter;
      // A letter with a value name needs its value, even if the name is in brackets: leaving the
      // value out works in the long form alone.
      if (o.value != nullptr) shortOptions += ':';
    }
    longOptions.push_back({o.name,
                           IsOptional(o)        ? optional_argument
                           : o.value != nullptr ? required_argument
                                                : no_argument,
                           nullptr, val});
  }
  longOptions.push_back({"help", no_argument, nullptr, kHelpValue});
  // getopt_long finds the end of the table by this entry of zeros.
  longOptions.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a fresh scan (glibc), whatever parsed before
  opterr = 0;
  bool help = false;
  for (;;) {
    // glibc moves operands behind the options in argv as it scans, so options may follow operands.
    // It also takes a shortened long name if it fits one option.
    const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    if (c == 'h' || c == kHelpValue) {
      // The scan goes on, so a mistake after --help is still reported and ends with status 2.
      help = true;
      continue;
    }
    if (c == '?' || c == ':') {
      // The word just passed holds the option, unless it was one letter of a group.
      const char *word = argv[optind - 1];
      std::string given = word;
      // In a group such as "-vq" with q unknown, the word would be misleading, so the message
      // names "-q". The bound of 128 keeps out the values given to long options, which are no
      // letters.
      if (std::strncmp(word, "--", 2) != 0 && optopt > 0 && optopt < 128) {
        given = std::string("-") + static_cast<char>(optopt);
      }
      if (c == ':') return UsageError(command, "%s needs a value", given.c_str());
      // getopt reports a value given to a switch, as in --quiet=1, the same way as an unknown
      // option. Looking the name up in the table tells the two apart.
      const char *eq = std::strchr(word, '=');
      if (eq != nullptr && std::strncmp(word, "--", 2) == 0) {
        const std::string name(word + 2, eq);
        for (const Option &o : command.options) {
          if (o.value == nullptr && name == o.name) {
            return UsageError(command, "--%s takes no value (given: %s)", o.name, word);
          }
        }
      }
      // A word such as "-5" is probably meant as a negative operand, so the message shows where
      // "--" has to go.
      if (word[0] == '-' && word[1] >= '0' && word[1] <= '9') {
        return UsageError(command,
                          "unknown option %s: operands that begin with \"-\" go after \"--\": "
                          "%s %s [OPTION]... -- %s",
                          word, command.tool, command.name, command.operands);
      }
      return UsageError(command, "unknown option %s", given.c_str());
    }
    int index = -1;
    for (size_t i = 0; i < command.options.size(); ++i) {
      const Option &o = command.options[i];
      if ((o.letter != 0 && c == o.letter) ||
          (o.letter == 0 && c == kLongOnlyBase + static_cast<int>(i))) {
        index = static_cast<int>(i);
      }
    }
    if (index < 0) return UsageError(command, "unknown option %s", argv[optind - 1]);
    // optarg is null for a switch and for an optional value that was left out, so the callback
    // must allow for null.
    const std::string wrong = onOption(index, optarg);
    if (!wrong.empty()) {
      return UsageError(command, "--%s %s: %s", command.options[index].name,
                        optarg != nullptr ? optarg : "", wrong.c_str());
    }
  }
  if (help) {
    PrintHelp(command, stdout);
    return kExitOk;
  }
  // By now the operands stand together from optind on, and a "--" has been passed over. The
  // pointers lead into argv and are added after whatever the vector already holds.
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  return -1;
}

void PrintVersion(const char *tool) {
  // When this text is empty, the parentheses around it are left out too.
  const char *describe = UPDATER_GIT_DESCRIBE;
  printf("%s %s%s%s%s, built %s %s\n", tool, UPDATER_VERSION, *describe != '\0' ? " (" : "",
         describe, *describe != '\0' ? ")" : "", UPDATER_BUILD_DATE, UPDATER_BUILD_TIME);
}

// Fills each line with as many words as fit. With width 10 and indent 2, "ab cdef ghi" reaches
// column 4, then 9; "ghi" would need 13, so it starts a new line. Runs of spaces become one.
std::string Wrap(const std::string &text, size_t width, size_t indent) {
  std::string out;
  size_t column = indent;
  bool lineEmpty = true;
  size_t at = 0;
  while (at < text.size()) {
    // The last word has no space after it; the size then serves as its end, and moving one past it
    // ends the loop.
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // A word longer than the width is not broken, and at the start of a line it causes no further
    // line break.
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out;
}

bool ParseInt64(const char *text, int64_t *value) {
  // strtoll turns an empty text into 0 without an error, so it has to be refused here.
  if (*text == '\0') return false;
  // strtoll tells of overflow through errno and does not clear it on success, so an old error
  // would otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseInt32(const char *text, int32_t *value) {
  int64_t v = 0;
  // Parsing in 64 bits first lets the range be tested before narrowing: 2147483648 is read
  // correctly and then refused.
  if (!ParseInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

const char kSizeForms[] =
    "bytes, or a count with K, M, G, T or KiB, MiB, GiB, TiB (powers of 1024) or s (512-byte "
    "sectors)";

bool ParseSize(const char *text, uint64_t *bytes, std::string *why) {
  std::string unused;
  std::string &reason = why != nullptr ? *why : unused;
  // strtoull would skip leading spaces and turn "-1" into a huge count, so the first character
  // must be a digit.
  if (*text < '0' || *text > '9') {
    reason = std::string("not a size: ") + kSizeForms;
    return false;
  }
  errno = 0;
  char *end = nullptr;
  const unsigned long long count = strtoull(text, &end, 10);
  if (errno != 0) {
    reason = "too large a count";
    return false;
  }
  struct Unit {
    const char *name;
    uint64_t bytes;
  };
  static const Unit kUnits[] = {{"", 1},
                                {"s", 512},
                                {"K", uint64_t{1} << 10},
                                {"M", uint64_t{1} << 20},
                                {"G", uint64_t{1} << 30},
                                {"T", uint64_t{1} << 40},
                                {"KiB", uint64_t{1} << 10},
                                {"MiB", uint64_t{1} << 20},
                                {"GiB", uint64_t{1} << 30},
                                {"TiB", uint64_t{1} << 40}};
  const Unit *unit = nullptr;
  for (const Unit &u : kUnits) {
    // Compares everything after the digits, so "4K" gives 4 times 1024 = 4096, no unit matches the
    // empty name and means bytes, and "4Kx" matches nothing.
    if (std::strcmp(end, u.name) == 0) unit = &u;
  }
  if (unit == nullptr) {
    // KB, MB, GB and TB say 1000 to some and 1024 to others: not taken.
    const bool decimal =
        (end[0] == 'K' || end[0] == 'M' || end[0] == 'G' || end[0] == 'T' || end[0] == 'k') &&
        (end[1] == 'B' || end[1] == 'b') && end[2] == '\0';
    reason = std::string(decimal ? "" : "not a size: ") + "unit \"" + end + "\"" +
             (decimal ? " is 1000 or 1024 as one reads it, so it is not taken" : " is unknown") +
             "; a size is " + kSizeForms;
    return false;
  }
  // Dividing avoids the overflow it tests for. For T the largest count is 16777215; 16777216T
  // would be 2^64 bytes and is refused.
  if (count > UINT64_MAX / unit->bytes) {
    reason = "too large a size";
    return false;
  }
  *bytes = count * unit->bytes;
  return true;
}

namespace {

// The monotonic clock does not jump when the system time is set, so rates and intervals stay
// right.
double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

// Keeps the pointer `what`, so the text must outlive this object. Shown work is larger than
// kProgressLeast, which also keeps Show from dividing by a total of zero.
Progress::Progress(const char *what, uint64_t total, bool quiet)
    : what_(what), total_(total), shown_(!quiet && total > kProgressLeast && isatty(2) == 1) {
  start_ = lastShown_ = Now();
}

void Progress::Add(uint64_t bytes) {
  if (!shown_) return;
  done_ += bytes;
  const double now = Now();
  // Redraws at most five times a second, so that small reads do not spend their time on the
  // terminal.
  if (now - lastShown_ >= 0.2) {
    lastShown_ = now;
    Show(false);
  }
}

void Progress::Show(bool last) {
  const double seconds = Now() - start_;
  const double rate = seconds > 0 ? static_cast<double>(done_) / kMiB / seconds : 0;
  // Bytes read again after a seek count twice, so done_ can pass the total. The amount and
  // percentage are capped; the rate uses the full count.
  const uint64_t shownDone = done_ < total_ ? done_ : total_;
  fprintf(stderr, "\r%s: %.1f of %.1f MiB (%d%%), %.1f MiB/s%s", what_,
          static_cast<double>(shownDone) / kMiB, static_cast<double>(total_) / kMiB,
          static_cast<int>(100.0 * static_cast<double>(shownDone) / static_cast<double>(total_)),
          rate, last ? "\n" : "   ");
  fflush(stderr);
}

void Progress::Done() {
  if (!shown_) return;
  Show(true);
  // The destructor calls Done as well; clearing the flag keeps the last line from being printed
  // twice.
  shown_ = false;
}

namespace {

// The state behind a counted stream. It owns `f`, which CountedClose closes before freeing the
// state, and borrows `progress`, which must live until the stream is closed.
struct Counted {
  FILE *f;
  Progress *progress;
};

ssize_t CountedRead(void *cookie, char *buffer, size_t size) {
  Counted *c = static_cast<Counted *>(cookie);
  const size_t got = fread(buffer, 1, size, c->f);
  // For a cookie stream 0 means the end and -1 an error, and fread returns 0 for both, so ferror
  // decides.
  if (got == 0 && ferror(c->f)) return -1;
  c->progress->Add(got);
  return static_cast<ssize_t>(got);
}

// The stream expects the new absolute position back in *offset. Seeking leaves the progress count
// as it is.
int CountedSeek(void *cookie, off64_t *offset, int whence) {
  Counted *c = static_cast<Counted *>(cookie);
  if (fseeko(c->f, *offset, whence) != 0) return -1;
  *offset = ftello(c->f);
  return 0;
}

int CountedClose(void *cookie) {
  Counted *c = static_cast<Counted *>(cookie);
  const int rc = fclose(c->f);
  delete c;
  return rc;
}

}  // namespace

FILE *CountReads(FILE *f, Progress *progress) {
  // Either way the caller closes just the stream it gets back: this is `f` itself, or a wrapper
  // that closes `f`.
  if (f == nullptr || !progress->shown()) return f;
  Counted *c = new (std::nothrow) Counted{f, progress};
  if (c == nullptr) {
    fclose(f);
    return nullptr;
  }
  cookie_io_functions_t io = {CountedRead, nullptr, CountedSeek, CountedClose};
  FILE *counted = fopencookie(c, "r", io);
  // No stream exists to call CountedClose, so both the file and its state are released here.
  if (counted == nullptr) {
    fclose(f);
    delete c;
    return nullptr;
  }
  // Progress counts bytes as they enter this 1 MiB buffer, so it can run a little ahead of what
  // the caller has used.
  setvbuf(counted, nullptr, _IOFBF, 1 << 20);
  return counted;
}

bool IsStream(const char *path) { return std::strcmp(path, "-") == 0; }

FILE *OpenInput(const char *path) {
  if (!IsStream(path)) return fopen(path, "rb");
  // tmpfile removes its file when the stream is closed, so the caller has nothing to clean up.
  FILE *copy = tmpfile();
  if (copy == nullptr) return nullptr;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
    if (fwrite(buffer, 1, n, copy) != n) {
      fclose(copy);
      return nullptr;
    }
  }
  // fread ends the loop the same way at the end and on an error, so ferror tells them apart. The
  // flush brings out a failed write, such as on a full disk, before the copy is used.
  if (ferror(stdin) || fflush(copy) != 0) {
    fclose(copy);
    errno = EIO;
    return nullptr;
  }
  rewind(copy);
  return copy;
}

}  // namespace cli
