// The e-ink panel.
#include "sim/panel.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/eink_requests.h"
#include "base/le.h"
#include "sim/logs.h"
#include "sim/root.h"

namespace sim {

namespace {

// Plays the e-ink panel: it answers the framebuffer's ioctls and, on an update request, copies the
// requested rectangle from the framebuffer file to devsim/panel.raw as 16-bit pixels. PowerOnPanel
// sets the one shared geometry, which both files' layouts depend on, so it has to run before any
// request. The PanelRequest overloads log an update first and then call Refresh, which clips,
// converts and stores it. Refresh also appends the rectangle to devsim/panel.frames.
struct Geometry {
  int width = 600;
  int height = 800;
  int bpp = 16;
};

Geometry &G() {
  static Geometry geometry;
  return geometry;
}

// Keeps the top 5, 6 and 5 bits of red, green and blue. An 8-bit pixel is a grey level used for
// all three: 0x80 gives 16, 32 and 16, packed as 0x8410.
uint16_t ToRgb565(const unsigned char *p, int bpp) {
  switch (bpp) {
    case 8:
      return static_cast<uint16_t>((p[0] >> 3) << 11 | (p[0] >> 2) << 5 | (p[0] >> 3));
    case 24:
    case 32:  // little-endian xRGB
      // The bytes lie blue, green, red in memory, so FF in the third byte alone gives pure red,
      // 0xF800.
      return static_cast<uint16_t>((p[2] >> 3) << 11 | (p[1] >> 2) << 5 | (p[0] >> 3));
    default:
      return GetLe16(p);
  }
}

// A refresh: the panel takes the rectangle from the framebuffer memory.
void Refresh(int64_t x, int64_t y, int64_t w, int64_t h) {
  const Geometry &s = G();
  if (w <= 0 || h <= 0) return;
  const int64_t x0 = x < 0 ? 0 : x;
  const int64_t y0 = y < 0 ? 0 : y;
  const int64_t x1 = x + w > s.width ? s.width : x + w;
  const int64_t y1 = y + h > s.height ? s.height : y + h;
  if (x0 >= x1 || y0 >= y1) return;
  const int bytesPerPixel = s.bpp == 8 || s.bpp == 24 || s.bpp == 32 ? s.bpp / 8 : 2;
  const std::string &root = RootPath();
  const int fb = ::open((root + kFramebufferDevice).c_str(), O_RDONLY | O_CLOEXEC);
  const int panel =
      ::open((root + "/devsim/panel.raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fb >= 0 && panel >= 0) {
    const uint64_t panelBytes = static_cast<uint64_t>(s.width) * s.height * 2;
    struct stat st;
    if (::fstat(panel, &st) == 0 && static_cast<uint64_t>(st.st_size) < panelBytes) {
      // A panel image made now starts white, as the panel does.
      const std::vector<char> white(panelBytes - st.st_size, static_cast<char>(0xFF));
      ::pwrite(panel, white.data(), white.size(), st.st_size);
    }
    const size_t n = static_cast<size_t>(x1 - x0);
    const size_t width = static_cast<size_t>(s.width);
    const bool fullRows = n == width;
    // Bands of whole rows, a read and a write each, not two calls a row.
    const int64_t bandRows = std::max<int64_t>(1, (64 << 10) / (s.width * bytesPerPixel));
    std::vector<unsigned char> in(static_cast<size_t>(bandRows) * width * bytesPerPixel);
    std::vector<unsigned char> out(static_cast<size_t>(bandRows) * width * 2);
    // Every refresh also goes to devsim/panel.frames, so that the panel can be
    // pictured after each one: x, y, w, h (32-bit little-endian), then the
    // rectangle's rows of 16-bit pixels, appended band by band (a whole
    // panel's frame held at once cost more in page faults than its writes).
    const int frames = ::open((root + "/devsim/panel.frames").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool framing = frames >= 0;
    std::vector<unsigned char> frame(16 + static_cast<size_t>(bandRows) * n * 2);
    size_t framed = 0;
    for (int64_t v : {x0, y0, x1 - x0, y1 - y0}) {
      for (int i = 0; i < 4; ++i) frame[framed++] = static_cast<unsigned char>(v >> (8 * i));
    }
    for (int64_t row = y0; row < y1; row += bandRows) {
      const size_t rows = static_cast<size_t>(std::min(bandRows, y1 - row));
      const uint64_t pixel = static_cast<uint64_t>(row) * s.width;
      const size_t inBytes = rows * width * bytesPerPixel;
      const size_t outBytes = rows * width * 2;
      // Bytes beyond the framebuffer's end read as 0.
      std::memset(in.data(), 0, inBytes);
      ::pread(fb, in.data(), inBytes, static_cast<off_t>(pixel * bytesPerPixel));
      // Outside the rectangle the panel keeps what it shows; when its image
      // cannot be read, only the rectangle's rows are written.
      const bool whole =
          fullRows || ::pread(panel, out.data(), outBytes, static_cast<off_t>(pixel * 2)) ==
                          static_cast<ssize_t>(outBytes);
      for (size_t r = 0; r < rows; ++r) {
        const size_t line = r * width + static_cast<size_t>(x0);
        if (bytesPerPixel == 2) {
          // The panel's own format: the bytes as they are.
          std::memcpy(&out[2 * line], &in[2 * line], 2 * n);
        }
        for (size_t i = line; bytesPerPixel != 2 && i < line + n; ++i) {
          const uint16_t v = ToRgb565(&in[i * bytesPerPixel], s.bpp);
          out[2 * i] = static_cast<unsigned char>(v & 0xFF);
          out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        std::memcpy(&frame[framed], &out[2 * line], 2 * n);
        framed += 2 * n;
        if (!whole) ::pwrite(panel, &out[2 * line], 2 * n, static_cast<off_t>((pixel + line) * 2));
      }
      if (whole) ::pwrite(panel, out.data(), outBytes, static_cast<off_t>(pixel * 2));
      // The frames are for pictures only: one that cannot be written whole
      // is left cut, and the refresh itself is done all the same.
      framing = framing && ::write(frames, frame.data(), framed) == static_cast<ssize_t>(framed);
      framed = 0;
    }
    if (frames >= 0) ::close(frames);
  }
  if (fb >= 0) ::close(fb);
  if (panel >= 0) ::close(panel);
}

void LogRequest(const std::string &line) {
  Log("eink", line);
  Event("eink " + line);
}

}  // namespace

void PowerOnPanel() {
  Geometry &s = G();
  // Back to the defaults first, so a power-on without a usable panel file gets 600 by 800 at 16
  // bits and not the previous geometry.
  s = Geometry();
  if (RootPath().empty()) return;
  const std::string text = ReadSmallFile(RootPath() + "/devsim/panel");
  int w = 0, h = 0, bpp = 0;
  // All or nothing: three positive numbers are needed before any of them is taken.
  if (std::sscanf(text.c_str(), "%d %d %d", &w, &h, &bpp) == 3 && w > 0 && h > 0 && bpp > 0) {
    s.width = w;
    s.height = h;
    s.bpp = bpp;
  }
}

int PanelWidth() { return G().width; }
int PanelHeight() { return G().height; }
int PanelBpp() { return G().bpp; }

// The factors are widened before multiplying, and the division by 8 comes last, so a depth that is
// no whole number of bytes is not rounded per pixel.
uint64_t FramebufferBytes() {
  return static_cast<uint64_t>(G().width) * static_cast<uint64_t>(G().height) *
         static_cast<uint64_t>(G().bpp) / 8;
}

int PanelRequest(unsigned long request, void *arg) {
  // Tested before the request is looked at, so even an unknown request fails with EFAULT when its
  // pointer is null.
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (request == FBIOGET_VSCREENINFO) {
    fb_var_screeninfo info;
    std::memset(&info, 0, sizeof info);
    info.xres = info.xres_virtual = static_cast<uint32_t>(G().width);
    info.yres = info.yres_virtual = static_cast<uint32_t>(G().height);
    info.bits_per_pixel = static_cast<uint32_t>(G().bpp);
    std::memcpy(arg, &info, sizeof info);
    return 0;
  }
  if (request == EINK_REQ_UPDATE_AREA || request == EINK_REQ_UPDATE_AREA_DU ||
      request == EINK_REQ_UPDATE_AREA_LUT) {
    eink_area area;
    // The caller's pointer must lead to a whole eink_area; copying it asks nothing of its
    // alignment.
    std::memcpy(&area, arg, sizeof area);
    std::string line = std::to_string(request) + " " + std::to_string(area.x) + " " +
                       std::to_string(area.y) + " " + std::to_string(area.w) + " " +
                       std::to_string(area.h);
    if (request == EINK_REQ_UPDATE_AREA_LUT) line += " " + std::to_string(area.lut);
    // Logged before the refresh and regardless of clipping, so a request whose rectangle lies off
    // the panel still shows in the log and succeeds.
    LogRequest(line);
    Refresh(area.x, area.y, area.w, area.h);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int PanelRequest(unsigned long request, int value) {
  if (request == EINK_REQ_INIT || request == EINK_REQ_UPDATE_FULL ||
      request == EINK_REQ_AUTO_LUT_ON || request == EINK_REQ_AUTO_LUT_OFF) {
    LogRequest(std::to_string(request) + " " + std::to_string(value));
    // Of the four requests accepted here, only the full update changes the picture; the others are
    // just logged.
    if (request == EINK_REQ_UPDATE_FULL) Refresh(0, 0, G().width, G().height);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace sim
