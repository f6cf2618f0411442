// What devsim's subcommands share: their error reports and the
// small file and number helpers they read device directories with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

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
bool IsFolder(const std::string &path);
bool IsEmptyFolder(const std::string &path);
// One refresh of the panel as devsim/panel.frames keeps it: its rectangle,
// and where its pixels (w x h, 16-bit little-endian) begin in the file.
struct Frame {
  uint32_t x, y, w, h;
  uint64_t at;
};
// The refreshes in the device's devsim/panel.frames, in order; a record cut
// short ends the list.
std::vector<Frame> ReadFrames(const std::string &root);

// A decimal integer in [min, max], the whole text.
bool ParseInt(const std::string &text, long long min, long long max, long long *value);

}  // namespace devsim
