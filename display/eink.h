// E-ink framebuffer layer: opens /dev/fb0, maps its memory and asks the
// panel's driver to refresh it whole or by rectangle; plus the drawing
// primitives that write into the mapping and grow the pending rectangle.
//
// Process-wide state. While `fb` is negative the layer is closed and every
// operation except eink_init does nothing.
#pragma once

#include <cstdint>

// Argument record of the rectangle refresh requests 260, 261 and 146.
struct eink_area {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  int32_t lut;
};

// Driver requests.
constexpr unsigned long EINK_REQ_INIT = 100;
constexpr unsigned long EINK_REQ_UPDATE_FULL = 259;
constexpr unsigned long EINK_REQ_UPDATE_AREA = 260;
constexpr unsigned long EINK_REQ_UPDATE_AREA_DU = 261;
constexpr unsigned long EINK_REQ_UPDATE_AREA_LUT = 146;
constexpr unsigned long EINK_REQ_AUTO_LUT_ON = 144;
constexpr unsigned long EINK_REQ_AUTO_LUT_OFF = 145;

extern int fb;
extern uint16_t *map;
extern int buff_size;
extern int EINK_WIDTH;
extern int EINK_HEIGHT;
extern int scr_width;
extern int scr_height;
extern int iv_x0, iv_y0, iv_xn, iv_yn;

// 0, or -1 (no /dev/fb0), -2 (screen information), -3 (mapping).
int eink_init();
// -1 when closed, else 1.
int eink_deinit();
void eink_update(int full);
void eink_update_area(int x, int y, int w, int h);
void eink_update_area_DU_mode(int x, int y, int w, int h);
void eink_update_area_lut(int x, int y, int w, int h, int lut);
void auto_lut_enable(int enable);
int get_screen_width();
int get_screen_height();
void eink_set_iv_topleft(int y, int x);
void eink_set_iv_bottomright(int y, int x);

// Drawing primitives.
void eink_drawpixel(int x, int y, uint16_t value);
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
int eink_set_rect(int x, int y, int w, int h, uint16_t value);
void eink_drawarea(int x, int y, int w, int h, const uint16_t *src);
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t *src);
void eink_con_area(int x, int y, int w, int h);
void eink_set_screen(uint16_t value);
int eink_mask(unsigned a);
