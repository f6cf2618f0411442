// Helpers for the partition tests: running the tool with an argument list,
// and looking at the disk image with the host's own tools.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "partition/mbr.h"

namespace partition_test {

struct Output {
  std::string out;
  std::string err;
};

// mbr_main with "mbr" as argv[0] and the given options; what it printed.
inline Output RunTool(const std::vector<std::string> &options) {
  std::vector<std::string> args = {"mbr"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::vector<char>> text;
  for (const std::string &a : args) {
    text.emplace_back(a.begin(), a.end());
    text.back().push_back('\0');
  }
  std::vector<char *> argv;
  for (std::vector<char> &t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  mbr_main(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Standard output and exit status of a host command.
using HostResult = CommandResult;
inline HostResult Host(const std::string &command) { return RunCommand(command); }

struct Partition {
  uint64_t start;
  uint64_t size;
  std::string type;
  bool bootable;
  bool operator==(const Partition &o) const {
    return start == o.start && size == o.size && type == o.type && bootable == o.bootable;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Partition &p) {
  return os << "{start=" << p.start << " size=" << p.size << " type=" << p.type
            << (p.bootable ? " bootable}" : "}");
}

// The partitions util-linux finds in an image file.
inline std::vector<Partition> SfdiskPartitions(const std::string &image, std::string *dump) {
  const HostResult r = Host("sfdisk --dump '" + image + "'");
  *dump = r.out;
  std::vector<Partition> parts;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(" : start=");
    if (colon == std::string::npos) continue;
    unsigned long long start = 0, size = 0;
    char type[16] = {0};
    if (sscanf(line.c_str() + colon, " : start= %llu, size= %llu, type=%15[0-9a-fA-F]", &start,
               &size, type) != 3) {
      continue;
    }
    parts.push_back({start, size, type, line.find("bootable") != std::string::npos});
  }
  return parts;
}

// Calls fn(offset, length) for each stretch of data (not hole) of a file.
template <typename Fn>
void ForEachDataExtent(int fd, Fn fn) {
  const off_t size = lseek(fd, 0, SEEK_END);
  off_t at = 0;
  while (at < size) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    fn(data, hole - data);
    at = hole;
  }
}

// A fingerprint of a sparse image: its size, where its data lies and an
// FNV-1a hash of the data. Equal fingerprints stand for equal files without
// reading gigabytes of holes.
inline std::string ImageFingerprint(const std::string &image) {
  const int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) return "";
  uint64_t hash = 1469598103934665603ull;
  std::string extents;
  std::vector<char> buf(1 << 16);
  ForEachDataExtent(fd, [&](off_t offset, off_t length) {
    extents += std::to_string(offset) + "+" + std::to_string(length) + " ";
    while (length > 0) {
      const ssize_t n = pread(fd, buf.data(), std::min<off_t>(length, buf.size()), offset);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
      offset += n;
      length -= n;
    }
  });
  const off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return std::to_string(size) + " " + extents + std::to_string(hash);
}

// Copies bytes [offset, offset + length) of an image into a sparse file.
inline bool ExtractRange(const std::string &image, uint64_t offset, uint64_t length,
                         const std::string &to) {
  const int in = open(image.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(length)) == 0;
  std::vector<char> buf(1 << 16);
  if (ok) {
    ForEachDataExtent(in, [&](off_t data, off_t n) {
      const uint64_t from = std::max<uint64_t>(data, offset);
      const uint64_t until = std::min<uint64_t>(data + n, offset + length);
      for (uint64_t at = from; at < until && ok;) {
        const ssize_t got = pread(in, buf.data(), std::min<uint64_t>(until - at, buf.size()), at);
        ok = got > 0 && pwrite(out, buf.data(), got, at - offset) == got;
        at += got > 0 ? got : 0;
      }
    });
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace partition_test
