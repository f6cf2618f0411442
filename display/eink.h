// E-ink framebuffer layer: opens /dev/fb0, maps its memory and asks the
// panel's driver to refresh it whole or by rectangle; plus the drawing
// primitives that write into the mapping and grow the pending rectangle.
//
// Process-wide state. While `fb` is negative the layer is closed and every
// operation except eink_init does nothing. Nothing is ever written outside the
// mapping: the layer opens only on a 16-bit panel whose mapping holds
// width x height pixels, and every primitive clips to the panel.
#pragma once

#include <cstdint>

#include "base/eink_requests.h"  // the driver's requests and eink_area
#include "base/results.h"

extern int fb;
extern uint16_t *map;
extern int buff_size;
extern int EINK_WIDTH;
extern int EINK_HEIGHT;
extern int scr_width;
extern int scr_height;
extern int iv_x0, iv_y0, iv_xn, iv_yn;

// Opens /dev/fb0, maps it, blanks the console white and refreshes the whole
// panel. An open layer is released first. 0, or kErrOpen (-1, no /dev/fb0),
// kErrScreenInfo (-2, screen information failed, or not a 16-bit panel whose
// mapping fits in an int), kErrMap (-3, mapping); on failure the layer is closed. Prints nothing.
int eink_init();
// -1 when closed, else unmaps, closes and returns 1.
int eink_deinit();
// Non-zero: whole-panel refresh (259). Zero: refreshes the pending rectangle,
// its top aligned down to a multiple of 4. Either way the pending rectangle
// is emptied.
void eink_update(int full);
// Rectangle refreshes (260, 261, 146). A rectangle ending beyond the panel
// prints "over flow" and sends nothing.
void eink_update_area(int x, int y, int w, int h);
void eink_update_area_DU_mode(int x, int y, int w, int h);
void eink_update_area_lut(int x, int y, int w, int h, int lut);
void auto_lut_enable(int enable);  // 144 when non-zero, else 145
int get_screen_width();            // 0 while closed
int get_screen_height();           // 0 while closed
// Grow the pending rectangle; row first, column second.
void eink_set_iv_topleft(int y, int x);
void eink_set_iv_bottomright(int y, int x);

// Drawing primitives: they write into the mapping only and, except draw_rect,
// grow the pending rectangle so that eink_update(0) shows what they changed.
// An origin left of or above the panel grows the pending rectangle only to
// the panel's edge.
void eink_drawpixel(int x, int y, uint16_t value);  // nothing off the panel
// Prints "over flow" and draws nothing unless the rectangle fits the panel.
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
int eink_set_rect(int x, int y, int w, int h, uint16_t value);  // 0 closed, else 1
// src holds rows of w pixels, its first pixel belonging to (x, y).
void eink_drawarea(int x, int y, int w, int h, const uint16_t *src);
// As eink_drawarea, but grows the pending rectangle to (x + w - 1, y + h - 1)
// even off the panel, and prints it as "eink_drawarea: x0, y0, xn, yn".
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t *src);
void eink_con_area(int x, int y, int w, int h);  // inverts the pixels
void eink_set_screen(uint16_t value);            // fills bytes with value's low byte
// Halves every nibble and adds half of a's; pending rectangle (0,0)-(599,799). 0.
int eink_mask(unsigned a);
