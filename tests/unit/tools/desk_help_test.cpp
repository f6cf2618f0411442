// The overview of each desk tool against each command's own --help: the same
// options and operands in both, and the statuses of the run endings as
// tools/run_endings.h gives them, in the overview and in the commands that
// tell them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tools/run_endings.h"

namespace {

// What one command printed and how it finished; status is -1 when the command could not be started
// or did not exit normally.
struct Said {
  int status;
  std::string out;
};

// The command goes through a shell, so callers must quote program paths themselves. Only standard
// output is captured, because stderr is discarded.
Said RunTool(const std::string &command) {
  Said said{-1, ""};
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return said;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) said.out.append(buffer, n);
  const int raw = pclose(p);
  said.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return said;
}

// A closing line end adds no empty last line, while blank lines in between are kept: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Every "--name" in `text`.
std::set<std::string> OptionNames(const std::string &text) {
  std::set<std::string> names;
  // The group leaves the dashes out, so these names compare directly with the ones HelpOf
  // collects.
  const std::regex option("--([a-z][a-z0-9-]*)");
  for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i) {
    names.insert((*i)[1]);
  }
  return names;
}

// The overview's synopsis of each command, its continuation lines joined to it.
std::vector<std::pair<std::string, std::string>> Synopses(const std::string &tool,
                                                          const std::string &overview) {
  std::vector<std::pair<std::string, std::string>> synopses;
  // For "updpkg" the lead is 7 + 6 + 1 = 14 characters, so a continuation line is one that starts
  // with at least 14 blanks.
  const std::string lead = "       " + tool + " ";
  for (const std::string &line : Lines(overview)) {
    if (line.compare(0, lead.size(), lead) == 0) {
      const std::string rest = line.substr(lead.size());
      // The --version line ends the list; stopping here keeps deeply indented text further down
      // from being joined to the last command.
      if (rest == "--version") break;
      const size_t space = rest.find(' ');
      // The rest keeps its leading blank: "plan --json A B" becomes "plan" and " --json A B".
      synopses.push_back(
          {rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space)});
    } else if (!synopses.empty() &&
               line.compare(0, lead.size(), std::string(lead.size(), ' ')) == 0) {
      synopses.back().second += " " + line.substr(line.find_first_not_of(' '));
    }
  }
  return synopses;
}

// A command's own help: its operands (from its usage line) and its options.
struct CommandHelp {
  std::string operands;
  std::set<std::string> options;
  std::string text;
};

CommandHelp HelpOf(const std::string &program, const std::string &tool, const std::string &name) {
  const Said said = RunTool("'" + program + "' " + name + " --help");
  EXPECT_EQ(said.status, 0) << tool << " " << name << " --help";
  CommandHelp help;
  help.text = said.out;
  const std::vector<std::string> lines = Lines(said.out);
  std::string usage = lines.empty() ? "" : lines[0];
  const std::string head = "usage: " + tool + " " + name;
  EXPECT_EQ(usage.compare(0, head.size(), head), 0) << usage;
  // A failed EXPECT does not stop the function, so this also runs on a usage line that is empty or
  // does not match.
  usage.erase(0, std::min(usage.size(), head.size()));
  const std::string kOptions = " [OPTION]...";
  if (usage.compare(0, kOptions.size(), kOptions) == 0) usage.erase(0, kOptions.size());
  // With head and option marker gone, " A B" is left; dropping the one blank gives "A B", the form
  // the synopsis must end with.
  help.operands = usage.empty() ? "" : usage.substr(1);
  bool inOptions = false;
  // Both alternatives are four characters wide, so a long name counts only in its own column, with
  // or without a short form before it. Options mentioned within a description are not picked up.
  const std::regex option("^  (-., |    )--([a-z][a-z0-9-]*)");
  for (const std::string &line : lines) {
    if (line == "options:") {
      inOptions = true;
      continue;
    }
    std::smatch m;
    if (inOptions && std::regex_search(line, m, option)) {
      help.options.insert(m[2].str());
    }
  }
  help.options.erase("help");  // every command's, never in a synopsis
  return help;
}

// The text without its line ends: help texts wrap where they like.
std::string Unwrapped(std::string text) {
  // Blanks are not collapsed, so a phrase is found across a wrap only if the next line starts
  // without indentation.
  for (char &c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The overview's row of exit status `status`, its wrapped lines joined.
std::string StatusRow(const std::string &overview, int status) {
  // For a one-digit status the lead is five characters, the same width as the indentation that
  // marks a wrapped line below.
  const std::string lead = "  " + std::to_string(status) + "  ";
  std::string row;
  bool in = false;
  for (const std::string &line : Lines(overview)) {
    if (line.compare(0, lead.size(), lead) == 0) {
      in = true;
      row = line.substr(lead.size());
    } else if (in && line.compare(0, 5, "     ") == 0) {
      row += " " + line.substr(5);
    } else {
      in = false;
    }
  }
  // Empty when no row has this status, so a search in it finds nothing.
  return row;
}

// The expected number of commands is stated by hand and must change whenever a tool gains or loses
// one.
struct Tool {
  const char *name;
  const char *program;
  size_t commands;
};

const Tool kTools[] = {{"updpkg", UPDPKG, 9}, {"devsim", DEVSIM, 4}};

TEST(DeskHelp, TheOverviewShowsEachCommandAsItsOwnHelpDoes) {
  for (const Tool &tool : kTools) {
    const Said overview = RunTool(std::string("'") + tool.program + "' --help");
    ASSERT_EQ(overview.status, 0) << tool.name;
    const auto synopses = Synopses(tool.name, overview.out);
    // Without this count, an overview from which no synopsis could be read would pass, since the
    // loop below would have nothing to compare.
    EXPECT_EQ(synopses.size(), tool.commands) << overview.out;
    for (const auto &synopsis : synopses) {
      const CommandHelp help = HelpOf(tool.program, tool.name, synopsis.first);
      const std::string where = std::string(tool.name) + " " + synopsis.first;
      // Two empty option sets would compare equal, so help whose options were not recognised must
      // fail here; keygen alone may have none.
      EXPECT_FALSE(help.options.empty() && synopsis.first != "keygen") << where;
      EXPECT_EQ(OptionNames(synopsis.second), help.options) << where << ":" << synopsis.second;
      // The operands close the synopsis.
      const std::string &line = synopsis.second;
      // Stops the test before the subtraction below could wrap around.
      ASSERT_GE(line.size(), help.operands.size()) << where;
      EXPECT_EQ(line.substr(line.size() - help.operands.size()), help.operands) << where;
    }
  }
}

TEST(DeskHelp, EveryRunEndingHasItsStatusWhereverItIsTold) {
  const Said updpkg = RunTool(std::string("'") + UPDPKG + "' --help");
  const Said devsim = RunTool(std::string("'") + DEVSIM + "' --help");
  for (const RunEndingInfo &e : kRunEndings) {
    // The devsim overview must name every ending in the row of that ending's status.
    EXPECT_NE(
        StatusRow(devsim.out, e.status).find("run: the last run ended in " + std::string(e.name)),
        std::string::npos)
        << e.name << "\n"
        << devsim.out;
    const bool told =
        StatusRow(updpkg.out, e.status).find("plan predicts " + std::string(e.name)) !=
        std::string::npos;
    // Checked in both directions: a predicted ending must be in the updpkg row, and one that is
    // not predicted must be absent from it.
    EXPECT_EQ(told, e.predicted) << e.name << "\n" << updpkg.out;
  }
  EXPECT_NE(Unwrapped(HelpOf(UPDPKG, "updpkg", "plan").text).find(RunEndingsText(true)),
            std::string::npos);
  EXPECT_NE(Unwrapped(HelpOf(DEVSIM, "devsim", "run").text).find(RunEndingsText(false)),
            std::string::npos);
}

}  // namespace
