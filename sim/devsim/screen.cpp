// devsim screen: what the panel shows, as a PNG picture, optionally
// scaled and with the last run's area refreshes outlined.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/eink_requests.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"

namespace devsim {

namespace {

struct Rect {
  int x, y, w, h;
};

// Area refreshes of the last run (the whole lines of log/eink when no run
// was recorded).
std::vector<Rect> LastRunRects(const std::string &root) {
  size_t from = 0;
  const std::vector<std::string> runs = Lines(Slurp(root + "/devsim/runs"));
  if (!runs.empty()) {
    const size_t at = runs.back().find(" eink=");
    if (at != std::string::npos) from = std::strtoul(runs.back().c_str() + at + 6, nullptr, 10);
  }
  std::vector<Rect> rects;
  const std::vector<std::string> lines = Lines(Slurp(root + "/log/eink"));
  for (size_t i = from; i < lines.size(); ++i) {
    int request = 0;
    Rect r;
    if (std::sscanf(lines[i].c_str(), "%d %d %d %d %d", &request, &r.x, &r.y, &r.w, &r.h) == 5 &&
        (request == EINK_REQ_UPDATE_AREA || request == EINK_REQ_UPDATE_AREA_DU ||
         request == EINK_REQ_UPDATE_AREA_LUT) &&
        r.w > 0 && r.h > 0) {
      rects.push_back(r);
    }
  }
  return rects;
}

}  // namespace

int Screen(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string root = argv[0], outPath = argv[1];
  long long scale = 1;
  bool outline = false;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--outline") {
      outline = true;
    } else if (opt == "--scale" && i + 1 < argc) {
      if (!ParseInt(argv[++i], 1, 64, &scale)) return Error(std::string("bad scale: ") + argv[i]);
    } else {
      return Error("unknown option " + opt);
    }
  }
  int w = 0, h = 0, bpp = 0;
  if (std::sscanf(Slurp(root + "/devsim/panel").c_str(), "%d %d %d", &w, &h, &bpp) < 2 || w <= 0 ||
      h <= 0) {
    return Error(root + " is not a device folder");
  }
  std::string raw;
  if (!ReadFile(root + "/devsim/panel.raw", &raw)) return Error("no panel image in " + root);
  raw.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 2, '\xFF');

  const size_t sw = static_cast<size_t>(w) * static_cast<size_t>(scale);
  const size_t sh = static_cast<size_t>(h) * static_cast<size_t>(scale);
  std::vector<unsigned char> rgb(sw * sh * 3);
  for (size_t y = 0; y < sh; ++y) {
    for (size_t x = 0; x < sw; ++x) {
      const size_t p = (y / scale) * static_cast<size_t>(w) + x / scale;
      const unsigned v = static_cast<unsigned char>(raw[2 * p]) |
                         static_cast<unsigned>(static_cast<unsigned char>(raw[2 * p + 1])) << 8;
      unsigned char *o = &rgb[(y * sw + x) * 3];
      o[0] = static_cast<unsigned char>(((v >> 11) & 31) * 255 / 31);
      o[1] = static_cast<unsigned char>(((v >> 5) & 63) * 255 / 63);
      o[2] = static_cast<unsigned char>((v & 31) * 255 / 31);
    }
  }
  if (outline) {
    auto red = [&](long long x, long long y) {
      if (x < 0 || y < 0 || x >= static_cast<long long>(sw) || y >= static_cast<long long>(sh)) {
        return;
      }
      unsigned char *o = &rgb[(static_cast<size_t>(y) * sw + static_cast<size_t>(x)) * 3];
      o[0] = 255;
      o[1] = 0;
      o[2] = 0;
    };
    for (const Rect &r : LastRunRects(root)) {
      const long long x0 = static_cast<long long>(r.x) * scale;
      const long long y0 = static_cast<long long>(r.y) * scale;
      const long long x1 = (static_cast<long long>(r.x) + r.w) * scale - 1;
      const long long y1 = (static_cast<long long>(r.y) + r.h) * scale - 1;
      for (long long x = x0; x <= x1; ++x) {
        red(x, y0);
        red(x, y1);
      }
      for (long long y = y0; y <= y1; ++y) {
        red(x0, y);
        red(x1, y);
      }
    }
  }

  FILE *f = std::fopen(outPath.c_str(), "wb");
  if (f == nullptr) return Error("cannot create " + outPath + ": " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || pngInfo == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &pngInfo);
    std::fclose(f);
    return Error("cannot write " + outPath);
  }
  png_init_io(png, f);
  png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(sw), static_cast<png_uint_32>(sh), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pngInfo);
  for (size_t y = 0; y < sh; ++y) png_write_row(png, &rgb[y * sw * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pngInfo);
  if (std::fclose(f) != 0) return Error("cannot write " + outPath);
  return 0;
}

}  // namespace devsim
