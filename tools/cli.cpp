// Option parsing and shared helpers of the desk tools.
#include "tools/cli.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "build_version.h"

namespace cli {

namespace {

constexpr int kHelpValue = 1000;
constexpr int kLongOnlyBase = 2000;

std::string OptionText(const Option &o) {
  std::string text = o.letter != 0 ? std::string("-") + o.letter + ", " : "    ";
  text += std::string("--") + o.name;
  if (o.value != nullptr) text += std::string("=") + o.value;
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
      if (o.value != nullptr) shortOptions += ':';
    }
    longOptions.push_back(
        {o.name, o.value != nullptr ? required_argument : no_argument, nullptr, val});
  }
  longOptions.push_back({"help", no_argument, nullptr, kHelpValue});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a fresh scan (glibc), whatever parsed before
  opterr = 0;
  bool help = false;
  for (;;) {
    const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    if (c == 'h' || c == kHelpValue) {
      help = true;
      continue;
    }
    if (c == '?' || c == ':') {
      // The word just passed holds the option, unless it was one letter of a group.
      const char *word = argv[optind - 1];
      std::string given = word;
      if (std::strncmp(word, "--", 2) != 0 && optopt > 0 && optopt < 128) {
        given = std::string("-") + static_cast<char>(optopt);
      }
      if (c == ':') return UsageError(command, "%s needs a value", given.c_str());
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
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  return -1;
}

void PrintVersion(const char *tool) {
  printf("%s %s.%s\n", tool, UPDATER_BUILD_DATE, UPDATER_BUILD_TIME);
}

bool ParseInt64(const char *text, int64_t *value) {
  if (*text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseInt32(const char *text, int32_t *value) {
  int64_t v = 0;
  if (!ParseInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseSize(const char *text, uint64_t *bytes) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long count = strtoull(text, &end, 10);
  if (errno != 0) return false;
  uint64_t unit = 1;
  if (*end != '\0') {
    switch (*end) {
      case 'K':
        unit = uint64_t{1} << 10;
        break;
      case 'M':
        unit = uint64_t{1} << 20;
        break;
      case 'G':
        unit = uint64_t{1} << 30;
        break;
      case 's':
        unit = 512;
        break;
      default:
        return false;
    }
    if (end[1] != '\0') return false;
  }
  if (count > UINT64_MAX / unit) return false;
  *bytes = count * unit;
  return true;
}

bool IsStream(const char *path) { return std::strcmp(path, "-") == 0; }

FILE *OpenInput(const char *path) {
  if (!IsStream(path)) return fopen(path, "rb");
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
  if (ferror(stdin) || fflush(copy) != 0) {
    fclose(copy);
    errno = EIO;
    return nullptr;
  }
  rewind(copy);
  return copy;
}

}  // namespace cli
