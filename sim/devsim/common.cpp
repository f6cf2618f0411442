// What devsim's subcommands share.
#include "sim/devsim/common.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace devsim {

int Error(const std::string &text) {
  std::fprintf(stderr, "devsim: %s\n", text.c_str());
  return 1;
}

// The output is cleared before the open, so it is empty when the file cannot be opened.
bool ReadFile(const std::string &path, std::string *out) {
  out->clear();
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

std::string Slurp(const std::string &path) {
  std::string s;
  ReadFile(path, &s);
  return s;
}

// "a\n\nb\n" gives three lines, the middle one empty; the final line end does not start a fourth.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// fclose is part of the result because buffered bytes may be written only then.
bool WriteText(const std::string &path, const std::string &text, bool append) {
  FILE *f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be opened counts as not empty, so Create refuses it instead of treating it
// as free.
bool IsEmptyFolder(const std::string &path) {
  DIR *d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

// The number must fill the whole text, and `value` changes only on success.
bool ParseInt(const std::string &text, long long min, long long max, long long *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

size_t CountLines(const std::string &path) { return Lines(Slurp(path)).size(); }

// The file is a chain of records, each a 16-byte header of four little-endian numbers followed by
// its pixels. Only headers are read; pixels are skipped. A first frame of 2 x 3 has 12 bytes of
// pixels at offset 16, so the next header is at 28.
std::vector<Frame> ReadFrames(const std::string &root) {
  std::vector<Frame> frames;
  FILE *f = std::fopen((root + "/devsim/panel.frames").c_str(), "rb");
  if (f == nullptr) return frames;
  uint64_t at = 0;
  for (;;) {
    unsigned char head[16];
    if (std::fread(head, 1, sizeof head, f) != sizeof head) break;
    uint32_t v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = static_cast<uint32_t>(head[4 * k]) | static_cast<uint32_t>(head[4 * k + 1]) << 8 |
             static_cast<uint32_t>(head[4 * k + 2]) << 16 |
             static_cast<uint32_t>(head[4 * k + 3]) << 24;
    }
    const uint64_t bytes = uint64_t{v[2]} * v[3] * 2;
    at += sizeof head;
    // Seeking past the end of a file succeeds, so a record with missing pixels is still added
    // here. The size check after the loop removes it.
    if (fseeko(f, static_cast<off_t>(bytes), SEEK_CUR) != 0) break;
    frames.push_back({v[0], v[1], v[2], v[3], at});
    at += bytes;
  }
  // A last record whose pixels the file does not hold is dropped.
  if (!frames.empty() && fseeko(f, 0, SEEK_END) == 0 &&
      static_cast<uint64_t>(ftello(f)) <
          frames.back().at + uint64_t{frames.back().w} * frames.back().h * 2) {
    frames.pop_back();
  }
  std::fclose(f);
  return frames;
}

}  // namespace devsim
