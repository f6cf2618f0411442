// What devsim's subcommands share: their usage text, error reports and the
// small file and number helpers they read device directories with.
#pragma once

#include <string>
#include <vector>

namespace devsim {

// Prints the usage to standard error; returns the exit status 2.
int Usage();

// Prints "devsim: TEXT" to standard error; returns the exit status 1.
int Error(const std::string &text);

// A host file's whole content; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *out);
// The same, "" when it cannot be read.
std::string Slurp(const std::string &path);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string &text);
size_t CountLines(const std::string &path);
bool WriteText(const std::string &path, const std::string &text, bool append);
bool Exists(const std::string &path);
// A decimal integer in [min, max], the whole text.
bool ParseInt(const std::string &text, long long min, long long max, long long *value);

}  // namespace devsim
