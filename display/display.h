// Text console: printf-style text in the 12 x 22 font, rendered into the
// framebuffer mapping at a cursor of cells; each output refreshes the
// rectangle it changed. Does nothing while the e-ink layer is closed.
#pragma once

#include <cstdint>

int epb_textfont_init(uint16_t *buf, unsigned width, int height);
int epd_get_xpoint();
int epd_get_ypoint();
void epd_set_xypoint(int x, int y);
// Reads exactly 2048 bytes from text; the text ends at the first NUL.
int display_char2fonts(const char *text);
void epd_display(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
