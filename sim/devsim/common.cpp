// What devsim's subcommands share.
#include "sim/devsim/common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace devsim {

int Usage() {
  std::fprintf(
      stderr,
      "usage:\n"
      "  devsim create DIR [--size N|NK|NM|NG] [--project NAME] [--version MODULE=V]...\n"
      "                [--serial S] [--no-info] [--panel WxH[xBPP]] [--card FOLDER]\n"
      "  devsim run DIR MODE PACKAGE [--max-runs N] [--updater PATH] [--argv0 NAME]\n"
      "  devsim show DIR\n"
      "  devsim screen DIR OUT.png [--scale N] [--outline]\n"
      "MODULE is one of: boot hard oem rckn rcfs kn logo fs. A size without a suffix\n"
      "counts 512-byte sectors; K, M and G count bytes in units of 1024, 1024^2, 1024^3.\n");
  return 2;
}

int Error(const std::string &text) {
  std::fprintf(stderr, "devsim: %s\n", text.c_str());
  return 1;
}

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

bool WriteText(const std::string &path, const std::string &text, bool append) {
  FILE *f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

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

}  // namespace devsim
