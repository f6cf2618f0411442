// An open e-ink layer on a fresh simulated device, with what the tests of
// the display read back: pixels of the mapping, new e-ink requests, stdout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "display/eink.h"
#include "tests/unit/common/sim_fixture.h"

class PanelTest : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    ASSERT_EQ(eink_init(), 0);
    seen_ = LogLines("eink").size();
  }
  void TearDown() override {
    eink_deinit();
    SimDeviceTest::TearDown();
  }

  static uint16_t Pixel(int x, int y) { return map[y * EINK_WIDTH + x]; }
  static size_t PixelCount() { return static_cast<size_t>(EINK_WIDTH) * EINK_HEIGHT; }
  // True when every pixel of the mapping is value.
  static bool AllPixels(uint16_t value) {
    for (size_t i = 0; i < PixelCount(); ++i) {
      if (map[i] != value) return false;
    }
    return true;
  }
  static std::vector<int> Pending() { return {iv_x0, iv_y0, iv_xn, iv_yn}; }

  // E-ink requests logged since the last call (or since the layer opened).
  std::vector<std::string> NewRequests() {
    std::vector<std::string> all = LogLines("eink");
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

using Lines = std::vector<std::string>;
