/*
 * Maps the framebuffer device into memory, lets callers draw 16-bit pixels there, and asks the
 * driver by ioctl to show the result. The globals fb, map, the panel sizes and the pending
 * rectangle are shared state, set up by eink_init and given up by Release. Writing a pixel shows
 * nothing by itself: most primitives widen the pending rectangle, and eink_update(0) turns it into
 * one rectangle request and empties it. Callers that know their rectangle, such as the text
 * console, send it directly through the eink_update_area functions.
 */
#include "display/eink.h"

#include <linux/fb.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/device_paths.h"
#include "display/display.h"
#include "platform/os.h"

int fb = -1;
uint16_t *map = nullptr;
int buff_size = 0;
int EINK_WIDTH = 0;
int EINK_HEIGHT = 0;
int scr_width = 0;
int scr_height = 0;
// Both corners are inclusive, and -1 marks an empty rectangle. A single pixel at column 5, row 7
// gives 5, 7, 5, 7, so a width is iv_xn - iv_x0 + 1.
int iv_x0 = -1, iv_y0 = -1, iv_xn = -1, iv_yn = -1;

namespace {

// eink_mask works on the device's own panel size, not on the driver's.
constexpr int kMaskRight = 599;
constexpr int kMaskBottom = 799;

bool IsClosed() { return fb < 0; }

// Leaves map alone, so it is called directly only while no mapping exists; afterwards Release must
// do the closing.
void CloseDevice() {
  os::close(fb);
  fb = -1;
}

// Unmaps and closes; the console forgets the mapping so that nothing can
// draw into it afterwards.
void Release() {
  // The detach compares its argument with the console's buffer, so it has to run while map still
  // holds the address.
  epb_textfont_detach(map);
  os::munmap(map, static_cast<size_t>(buff_size));
  map = nullptr;
  CloseDevice();
}

// Every writer addresses 16-bit pixels in rows of xres pixels, so anything
// else would let them write past the mapping.
bool IsUsableScreen(const fb_var_screeninfo &info) {
  // Multiplied in 64 bits so that a large panel is not cut to a small product; the INT_MAX limit
  // is there because buff_size is an int. A 600 x 800 panel needs 960000 bytes.
  const uint64_t need = uint64_t{info.xres} * info.yres * 2;
  return info.bits_per_pixel == 16 && need > 0 && need <= INT_MAX;
}

// An end exactly on the panel's edge passes: at width 600, x = 590 takes w = 10 but not w = 11.
// The sums are 64-bit so that they cannot overflow an int before the test.
void SendArea(unsigned long request, int x, int y, int w, int h, int lut) {
  if (IsClosed()) return;
  if (int64_t{x} + w > EINK_WIDTH || int64_t{y} + h > EINK_HEIGHT) {
    printf("over flow\n");
    return;
  }
  eink_area area = {x, y, w, h, lut};
  os::ioctl(fb, request, &area);
}

// Takes the 64-bit sum of an origin and a length, so the clip to the panel happens before the
// value is narrowed to int.
int Min(int64_t a, int b) { return a < b ? static_cast<int>(a) : b; }
int Max0(int v) { return v < 0 ? 0 : v; }

// Has no bounds test: callers clip first. The row stride is EINK_WIDTH pixels.
void SetPixel(int x, int y, uint16_t value) {
  map[static_cast<size_t>(y) * static_cast<size_t>(EINK_WIDTH) + static_cast<size_t>(x)] = value;
}

uint16_t Pixel(int x, int y) {
  return map[static_cast<size_t>(y) * static_cast<size_t>(EINK_WIDTH) + static_cast<size_t>(x)];
}

// Copies src (rows of w pixels, its first pixel at (x, y)) to columns
// [x, xe) and rows [y, ye); off-panel pixels are skipped by eink_drawpixel.
void CopyArea(int x, int y, int w, int xe, int ye, const uint16_t *src) {
  for (int j = Max0(y); j < ye; ++j) {
    for (int i = Max0(x); i < xe; ++i) {
      // The source index counts from the unclipped origin, so clipping skips source pixels instead
      // of shifting the picture. With x = -2 the first column drawn is 0, and it reads the third
      // pixel of each source row.
      const int64_t at = (int64_t{j} - y) * w + (int64_t{i} - x);
      eink_drawpixel(i, j, src[at]);
    }
  }
}

}  // namespace

int eink_init() {
  if (!IsClosed()) Release();
  fb = os::open(kFramebufferDevice, O_RDWR);
  if (fb < 0) return kErrOpen;

  fb_var_screeninfo info;
  memset(&info, 0, sizeof info);
  if (os::ioctl(fb, FBIOGET_VSCREENINFO, &info) != 0 || !IsUsableScreen(info)) {
    CloseDevice();
    return kErrScreenInfo;
  }
  EINK_WIDTH = scr_width = static_cast<int>(info.xres);
  EINK_HEIGHT = scr_height = static_cast<int>(info.yres);
  buff_size = static_cast<int>(info.xres * info.yres * info.bits_per_pixel / 8);

  void *mapping =
      os::mmap(nullptr, static_cast<size_t>(buff_size), PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
  if (mapping == MAP_FAILED) {
    CloseDevice();
    return kErrMap;
  }
  map = static_cast<uint16_t *>(mapping);
  os::ioctl(fb, EINK_REQ_INIT, 0);
  // The console needs the mapping and the panel size, and it fills the buffer white; the full
  // refresh comes after it so that the panel shows that white.
  epb_textfont_init(map, static_cast<unsigned>(scr_width), scr_height);
  eink_update(1);
  return 0;
}

int eink_deinit() {
  if (IsClosed()) return kErrOpen;
  Release();
  return 1;
}

void eink_update(int full) {
  if (IsClosed()) return;
  if (full) {
    os::ioctl(fb, EINK_REQ_UPDATE_FULL, 1);
  } else if (iv_x0 != -1) {
    // The height is counted from the aligned top so that the bottom row stays included: rows 10 to
    // 20 become top 8 and height 13.
    const int top = iv_y0 - iv_y0 % 4;
    eink_update_area(iv_x0, top, iv_xn - iv_x0 + 1, iv_yn - top + 1);
  }
  iv_x0 = iv_y0 = iv_xn = iv_yn = -1;
}

void eink_update_area(int x, int y, int w, int h) { SendArea(EINK_REQ_UPDATE_AREA, x, y, w, h, 0); }

void eink_update_area_DU_mode(int x, int y, int w, int h) {
  SendArea(EINK_REQ_UPDATE_AREA_DU, x, y, w, h, 0);
}

void eink_update_area_lut(int x, int y, int w, int h, int lut) {
  SendArea(EINK_REQ_UPDATE_AREA_LUT, x, y, w, h, lut);
}

void auto_lut_enable(int enable) {
  if (IsClosed()) return;
  os::ioctl(fb, enable ? EINK_REQ_AUTO_LUT_ON : EINK_REQ_AUTO_LUT_OFF, 0);
}

int get_screen_width() { return IsClosed() ? 0 : scr_width; }
int get_screen_height() { return IsClosed() ? 0 : scr_height; }

// Each edge moves only outwards, and an edge at -1 takes the first value it is given. Points (5,
// 7) and (3, 9), column first, leave the top left at (3, 7) and the bottom right at (5, 9).
void eink_set_iv_topleft(int y, int x) {
  if (IsClosed()) return;
  if (iv_x0 == -1 || x < iv_x0) iv_x0 = x;
  if (iv_y0 == -1 || y < iv_y0) iv_y0 = y;
}

void eink_set_iv_bottomright(int y, int x) {
  if (IsClosed()) return;
  if (iv_xn == -1 || x > iv_xn) iv_xn = x;
  if (iv_yn == -1 || y > iv_yn) iv_yn = y;
}

void eink_drawpixel(int x, int y, uint16_t value) {
  if (IsClosed()) return;
  // Returning here also keeps an off-panel pixel out of the pending rectangle.
  if (x < 0 || x > EINK_WIDTH - 1 || y < 0 || y > EINK_HEIGHT - 1) return;
  SetPixel(x, y, value);
  eink_set_iv_topleft(y, x);
  eink_set_iv_bottomright(y, x);
}

// The pending rectangle is not touched, so the caller must request the refresh itself. A negative
// coordinate converted to unsigned becomes huge and is refused.
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value) {
  if (IsClosed()) return;
  const unsigned width = static_cast<unsigned>(EINK_WIDTH);
  const unsigned height = static_cast<unsigned>(EINK_HEIGHT);
  // Tested without the sum so that a wrapping x + w cannot pass.
  if (w > width || x > width - w || h > height || y > height - h) {
    printf("over flow\n");
    return;
  }
  for (unsigned j = y; j < y + h; ++j) {
    for (unsigned i = x; i < x + w; ++i) SetPixel(static_cast<int>(i), static_cast<int>(j), value);
  }
}

// A rectangle wholly off the panel runs no loop and leaves the pending rectangle as it was, yet
// the result is still 1.
int eink_set_rect(int x, int y, int w, int h, uint16_t value) {
  if (IsClosed()) return 0;
  const int xe = Min(int64_t{x} + w, EINK_WIDTH);
  const int ye = Min(int64_t{y} + h, EINK_HEIGHT);
  for (int i = Max0(x); i < xe; ++i) {
    for (int j = Max0(y); j < ye; ++j) eink_drawpixel(i, j, value);
  }
  return 1;
}

void eink_drawarea(int x, int y, int w, int h, const uint16_t *src) {
  if (IsClosed()) return;
  const int xe = Min(int64_t{x} + w, EINK_WIDTH);
  const int ye = Min(int64_t{y} + h, EINK_HEIGHT);
  CopyArea(x, y, w, xe, ye, src);
  // An origin off the panel is held to its edge: -1 would read as nothing pending.
  eink_set_iv_topleft(Max0(y), Max0(x));
  eink_set_iv_bottomright(ye - 1, xe - 1);
}

void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t *src) {
  if (IsClosed()) return;
  // Only the part on the panel is drawn; eink_drawpixel would skip the rest.
  CopyArea(x, y, w, Min(int64_t{x} + w, EINK_WIDTH), Min(int64_t{y} + h, EINK_HEIGHT), src);
  eink_set_iv_topleft(Max0(y), Max0(x));
  eink_set_iv_bottomright(static_cast<int>(int64_t{y} + h - 1),
                          static_cast<int>(int64_t{x} + w - 1));
  printf("eink_drawarea: %d, %d, %d, %d\n", iv_x0, iv_y0, iv_xn, iv_yn);
}

void eink_con_area(int x, int y, int w, int h) {
  if (IsClosed()) return;
  const int xe = Min(int64_t{x} + w, EINK_WIDTH);
  const int ye = Min(int64_t{y} + h, EINK_HEIGHT);
  for (int i = Max0(x); i < xe; ++i) {
    // The complement is computed as an int, so the cast brings it back to 16 bits. Inverting the
    // same area twice restores it.
    for (int j = Max0(y); j < ye; ++j) SetPixel(i, j, static_cast<uint16_t>(~Pixel(i, j)));
  }
  eink_set_iv_topleft(Max0(y), Max0(x));
  eink_set_iv_bottomright(Min(int64_t{y} + h, EINK_HEIGHT - 1),
                          Min(int64_t{x} + w, EINK_WIDTH - 1));
}

void eink_set_screen(uint16_t value) {
  if (IsClosed()) return;
  // memset repeats one byte, so 0x1234 makes each pixel 0x3434.
  memset(map, value & 0xFF, static_cast<size_t>(buff_size));
  eink_set_iv_topleft(0, 0);
  eink_set_iv_bottomright(EINK_HEIGHT - 1, EINK_WIDTH - 1);
}

int eink_mask(unsigned a) {
  if (IsClosed()) return 0;
  // Halves both nibbles of a and copies the byte into all four bytes of the word; clearing bit 3
  // drops the bit that slid down from the upper nibble. For a = 0xFF, m is 0x77777777.
  const uint32_t m = ((uint32_t{a} >> 1) & ~uint32_t{8}) * 0x01010101u;
  unsigned char *bytes = reinterpret_cast<unsigned char *>(map);
  const size_t words = static_cast<size_t>(buff_size) / 4;
  for (size_t k = 0; k < words; ++k) {
    uint32_t word;
    memcpy(&word, bytes + k * 4, 4);
    // The mask drops bits shifted in from the neighbouring nibble. With a up to 0xFF a nibble's
    // sum is at most 7 + 7 = 14, so nothing carries into the next: 0xFFFFFFFF with a = 0xFF
    // becomes 0xEEEEEEEE.
    word = m + ((word >> 1) & 0x77777777u);
    memcpy(bytes + k * 4, &word, 4);
  }
  // Replaces whatever was pending instead of growing it.
  iv_x0 = 0;
  iv_y0 = 0;
  iv_xn = kMaskRight;
  iv_yn = kMaskBottom;
  return 0;
}
