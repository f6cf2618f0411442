// The desk tools' dispatcher and overview (tools/dispatcher.h).
#include "tools/dispatcher.h"

#include <cstring>

namespace cli {

namespace {

// Borrowed from argv, not copied; Dispatch sets it and Self returns it.
const char *g_self = "";

// Wider lines than the commands' own help: a synopsis is read as one line.
constexpr size_t kSynopsisColumns = 100;
constexpr size_t kStatusColumns = 90;
// As wide as "usage: ", so each command's line starts under the tool name of the first line.
constexpr const char kIndent[] = "       ";

}  // namespace

// Keeps the rows sorted and each status unique, provided they were so before. With rows 0 and 2,
// adding 1 inserts between them, while adding 2 extends the existing row.
void AddStatus(std::vector<ExitStatus> *statuses, int status, const std::string &meaning) {
  auto at = statuses->begin();
  while (at != statuses->end() && at->status < status) ++at;
  if (at != statuses->end() && at->status == status) {
    at->meaning += "; " + meaning;
  } else {
    statuses->insert(at, {status, meaning});
  }
}

std::string Synopsis(const Command &command) {
  // A hand-written synopsis replaces the generated one entirely; the options are then not
  // consulted.
  if (command.synopsis != nullptr) return command.synopsis;
  std::string text;
  for (const Option &o : command.options) {
    if (!text.empty()) text += ' ';
    text += std::string("[--") + o.name;
    if (o.value != nullptr) text += std::string(" ") + o.value;
    text += o.repeatable ? "]..." : "]";
  }
  return text;
}

void PrintOverview(const Tool &tool, FILE *to) {
  fprintf(to, "usage: %s COMMAND [OPTION]... ARGUMENT...\n", tool.name);
  for (const Command *c : tool.commands) {
    const std::string head = std::string(kIndent) + tool.name + " " + c->name + " ";
    const std::string options = Synopsis(*c);
    std::string line;
    if (c->synopsis != nullptr) {
      // Its own lines, each after the first under the first option.
      for (const char *p = options.c_str(); *p != '\0'; ++p) {
        line += *p;
        if (*p == '\n') line += std::string(head.size(), ' ');
      }
      line += std::string(" ") + c->operands;
    } else {
      // Broken between options, never inside one.
      std::vector<std::string> words;
      for (const Option &o : c->options) {
        // A copy holding a single option lets Synopsis format each one as an unbreakable word. Its
        // synopsis is null in this branch, so the options are what gets used.
        Command one = *c;
        one.options = {o};
        words.push_back(Synopsis(one));
      }
      if (*c->operands != '\0') words.push_back(c->operands);
      size_t column = head.size();
      for (const std::string &w : words) {
        // The first test is true once the line holds a word, so a word too long for any line is
        // printed whole and not preceded by an empty line. The 1 is the joining space: at column
        // 90 a 10-character word would reach 101 and moves down.
        if (column > head.size() && column + 1 + w.size() > kSynopsisColumns) {
          line += "\n" + std::string(head.size(), ' ');
          column = head.size();
        } else if (column > head.size()) {
          line += ' ';
          ++column;
        }
        line += w;
        column += w.size();
      }
    }
    fprintf(to, "%s%s\n", head.c_str(), line.c_str());
  }
  fprintf(to, "%s%s --version\n", kIndent, tool.name);
  fprintf(to, "%s", tool.notes.c_str());
  fprintf(to, "exit status:\n");
  for (const ExitStatus &s : tool.statuses) {
    const std::string number = std::to_string(s.status);
    // One-digit and two-digit numbers both give a lead of 5 characters, so the meanings line up,
    // and Wrap gets the same width.
    const std::string lead = "  " + number + std::string(number.size() < 2 ? 2 : 1, ' ');
    fprintf(to, "%s%s\n", lead.c_str(), Wrap(s.meaning, kStatusColumns, lead.size()).c_str());
  }
}

int Dispatch(const Tool &tool, int argc, char **argv) {
  // Set before any command runs, so commands can call Self().
  g_self = argv[0];
  if (argc < 2) {
    PrintOverview(tool, stderr);
    return kExitUsage;
  }
  const char *first = argv[1];
  if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0 || strcmp(first, "help") == 0) {
    PrintOverview(tool, stdout);
    return kExitOk;
  }
  if (strcmp(first, "--version") == 0) {
    PrintVersion(tool.name);
    return kExitOk;
  }
  for (const Command *c : tool.commands) {
    // The command gets its own name as argv[0] and its arguments from argv[1] on, like a main of
    // its own.
    if (strcmp(first, c->name) == 0) return c->run(argc - 1, argv + 1);
  }
  // Reached only when no command matched; the dash just selects the wording, and both cases exit
  // with the usage status.
  if (first[0] == '-') {
    return Fail(tool.name, kExitUsage, "unknown option %s (%s --help)", first, tool.name);
  }
  return Fail(tool.name, kExitUsage, "unknown command %s (%s --help lists them)", first, tool.name);
}

const char *Self() { return g_self; }

}  // namespace cli
