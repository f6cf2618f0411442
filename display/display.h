// Text console: printf-style text in the 12 x 22 font, rendered into the
// framebuffer mapping at a cursor of cells; each output refreshes the
// rectangle it changed. Does nothing while the e-ink layer is closed.
//
// A cell is drawn only when it lies wholly inside the buffer: text at or
// below the last whole row, or at a cursor put outside the cells, moves the
// cursor as usual but draws nothing.
#pragma once

#include <cstdint>

// Makes buf (width x height 16-bit pixels, rows of width) the console's
// buffer, fills it white and puts the cursor at column 0, row 0. Always 1.
int epb_textfont_init(uint16_t *buf, unsigned width, int height);
// Forgets buf if it is the console's buffer (the layer calls it before
// unmapping); later text then moves the cursor but draws nothing.
void epb_textfont_detach(const uint16_t *buf);
int epd_get_xpoint();  // cursor column
int epd_get_ypoint();  // cursor row
// Puts the cursor anywhere, unchecked.
void epd_set_xypoint(int x, int y);
// Renders text at the cursor; the text ends at the first NUL or after 2048
// bytes, and only that much of it is read. Always 1.
int display_char2fonts(const char *text);
// Formats (cut at 2047 characters), renders at the cursor and refreshes the
// rectangle the cursor moved over. Writes nothing to standard output.
void epd_display(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
