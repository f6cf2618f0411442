// Requests of the e-ink panel's driver on /dev/fb0, and the argument record
// of its rectangle refreshes.
#pragma once

#include <cstdint>

constexpr unsigned long EINK_REQ_INIT = 100;
constexpr unsigned long EINK_REQ_UPDATE_FULL = 259;
constexpr unsigned long EINK_REQ_UPDATE_AREA = 260;
constexpr unsigned long EINK_REQ_UPDATE_AREA_DU = 261;
constexpr unsigned long EINK_REQ_UPDATE_AREA_LUT = 146;
constexpr unsigned long EINK_REQ_AUTO_LUT_ON = 144;
constexpr unsigned long EINK_REQ_AUTO_LUT_OFF = 145;

// Argument record of the rectangle refreshes (260, 261, 146); lut counts for
// 146 only.
struct eink_area {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  int32_t lut;
};
