// The one dispatcher of the desk tools (updpkg, devsim): a tool is a table
// of commands (tools/cli.h), its notes and its exit statuses. "TOOL COMMAND
// ARGUMENT..." runs the command; "TOOL --help" prints the overview made from
// the same table: every command's synopsis, the notes and the statuses,
// which the manual page's EXIT STATUS takes from there (cmake/ManCommands.cmake).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli.h"

namespace cli {

struct ExitStatus {
  int status;
  std::string meaning;  // one line of text; the overview wraps it
};

struct Tool {
  const char *name;  // "updpkg"
  std::vector<const Command *> commands;
  std::string notes;                 // what the synopses' words are, lines ended by '\n'
  std::vector<ExitStatus> statuses;  // in increasing order
};

// Adds `meaning` to the row of `status` ("; " after what it says already),
// or a row of its own in its place among the others.
void AddStatus(std::vector<ExitStatus> *statuses, int status, const std::string &meaning);

// The options' part of a command's synopsis: Command::synopsis, or made from
// the options ("[--json] [--key PUBLIC]..."); "" when it has none.
std::string Synopsis(const Command &command);

// "usage: TOOL COMMAND ...", a line "       TOOL NAME SYNOPSIS OPERANDS" for
// each command, the notes, then "exit status:" and a line "  N  MEANING" for
// each status (wrapped lines indented further).
void PrintOverview(const Tool &tool, FILE *to);

// The tool's main: the overview on standard error and status 2 without a
// command, on standard output and 0 for -h, --help and help; the version for
// --version; else the command named by argv[1], or a usage error (2).
int Dispatch(const Tool &tool, int argc, char **argv);

// The tool's own argv[0], as Dispatch was given it ("" before).
const char *Self();

}  // namespace cli
