#include "display/display.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/eink.h"
#include "display/font_sun12-22.h"

namespace {

// The refresh rectangle and the line length count in these fixed cells.
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
constexpr size_t kTextRoom = 2048;

const font_desc *use_font = &font_sun_12x22;
uint16_t *display_buf = nullptr;
unsigned pd_width = 0;
int pd_height = 0;
int curr_xpoint = 0;
int curr_ypoint = 0;
char print_buf[kTextRoom];

constexpr uint16_t kBlack = 0x0000;
constexpr uint16_t kWhite = 0xFFFF;

// A cell is drawn only when all of it lies inside the buffer: text below
// the last whole row and a cursor put outside the cells draw nothing.
bool CellFits(int column, int row) {
  if (display_buf == nullptr || column < 0 || row < 0) return false;
  const int64_t right = (int64_t{column} + 1) * use_font->width;
  const int64_t bottom = (int64_t{row} + 1) * use_font->height;
  return right <= int64_t{pd_width} && bottom <= int64_t{pd_height};
}

void DrawGlyph(unsigned char c) {
  if (!CellFits(curr_xpoint, curr_ypoint)) return;
  const int width = use_font->width;
  const int height = use_font->height;
  const uint8_t *glyph = use_font->data + static_cast<size_t>(c) * height * 2;
  for (int i = 0; i < height; ++i) {
    const unsigned bits = unsigned{glyph[2 * i]} << 4 | unsigned{glyph[2 * i + 1]} >> 4;
    uint16_t *out = display_buf + (static_cast<size_t>(curr_ypoint) * height + i) * pd_width +
                    static_cast<size_t>(curr_xpoint) * width;
    for (int j = 0; j < width; ++j) out[j] = (bits >> (width - 1 - j)) & 1 ? kBlack : kWhite;
  }
}

// Steps in unsigned arithmetic so that a cursor put at the end of the int
// range wraps instead of overflowing.
int Step(int v) { return static_cast<int>(static_cast<unsigned>(v) + 1u); }

void NextRow() {
  curr_xpoint = 0;
  curr_ypoint = Step(curr_ypoint);
}

// Renders n bytes at the cursor; the newline moves to the next row, every
// other byte draws its glyph and moves one cell, wrapping at the line's end.
void string_to_fontpoint(const char *s, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '\n') {
      NextRow();
      continue;
    }
    DrawGlyph(c);
    curr_xpoint = Step(curr_xpoint);
    if (static_cast<unsigned>(curr_xpoint) >= pd_width / kCellWidth) NextRow();
  }
}

}  // namespace

int epb_textfont_init(uint16_t *buf, unsigned width, int height) {
  use_font = &font_sun_12x22;
  display_buf = buf;
  pd_width = width;
  pd_height = height;
  curr_xpoint = 0;
  curr_ypoint = 0;
  if (buf != nullptr && height > 0) memset(buf, 0xFF, size_t{width} * height * 2);
  return 1;
}

void epb_textfont_detach(const uint16_t *buf) {
  if (buf != nullptr && buf == display_buf) display_buf = nullptr;
}

int epd_get_xpoint() { return curr_xpoint; }
int epd_get_ypoint() { return curr_ypoint; }

void epd_set_xypoint(int x, int y) {
  curr_xpoint = x;
  curr_ypoint = y;
}

int display_char2fonts(const char *text) {
  // Copies up to the terminator only, so a shorter caller buffer is not over-read.
  const size_t n = strnlen(text, kTextRoom);
  memcpy(print_buf, text, n);
  string_to_fontpoint(print_buf, n);
  return 1;
}

void epd_display(const char *fmt, ...) {
  if (fb < 0) return;
  char text[kTextRoom] = {0};
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);  // longer text is cut at 2047 characters
  va_end(args);

  const int64_t x0 = curr_xpoint, y0 = curr_ypoint;
  display_char2fonts(text);
  const int64_t x1 = curr_xpoint, y1 = curr_ypoint;

  int64_t w = x1 == x0 ? scr_width : (x1 - x0) * kCellWidth;
  if (w < 0) w = scr_width;
  const int64_t h = y1 == y0 ? kCellHeight : (y1 - y0) * kCellHeight;
  const int64_t left = w == scr_width ? 0 : x0 * kCellWidth;
  const int64_t top = y0 * kCellHeight;
  eink_update_area(static_cast<int>(left), static_cast<int>(top), static_cast<int>(w),
                   static_cast<int>(h));
}
