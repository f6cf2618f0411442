/*
 * Drives the e-ink layer over a simulated device and checks what reaches the mapping, the request
 * log and stdout. Several drawing calls write pixels and also grow a shared pending rectangle
 * (iv_x0, iv_y0, iv_xn, iv_yn, inclusive at both ends); eink_update turns it into one refresh
 * request and empties it. Tests that look at the pending rectangle therefore depend on the order
 * of draws and updates before them. PanelTest cases start with the layer open, ClosedPanelTest
 * cases open it themselves or see it fail to open.
 */
#include "display/eink.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "display/display.h"
#include "tests/unit/display/panel_fixture.h"

namespace {

TEST_F(PanelTest, InitMapsABlankPanelAndRefreshesItWhole) {
  EXPECT_EQ(LogLines("eink"), (Lines{"100 0", "259 1"}));
  EXPECT_EQ(get_screen_width(), 600);
  EXPECT_EQ(get_screen_height(), 800);
  EXPECT_EQ(buff_size, 600 * 800 * 2);
  EXPECT_TRUE(AllPixels(0xFFFF));
  // -1 in all four edges stands for nothing pending.
  EXPECT_EQ(Pending(), (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_EQ(epd_get_xpoint(), 0);
  EXPECT_EQ(epd_get_ypoint(), 0);
}

TEST_F(PanelTest, UpdateRefreshesThePendingRectangleWithItsTopOnAMultipleOfFour) {
  struct Case {
    const char *name;
    int full;
    std::vector<int> grow;  // top-left y, x, bottom-right y, x; empty: nothing pending
    // For (10,7)-(20,9) the top moves up from 7 to 4, so the request is 20 - 10 + 1 = 11 wide and
    // 9 - 4 + 1 = 6 high. Columns 590 to 600 are 11 wide and end at 601, one beyond the panel.
    Lines requests;
    std::string out;
  } cases[] = {
      {"nothing pending", 0, {}, {}, ""},
      {"(10,7)-(20,9)", 0, {7, 10, 9, 20}, {"260 10 4 11 6"}, ""},
      {"top already aligned", 0, {8, 0, 8, 0}, {"260 0 8 1 1"}, ""},
      {"full refresh discards it", 1, {7, 10, 9, 20}, {"259 1"}, ""},
      {"beyond the right edge", 0, {0, 590, 3, 600}, {}, "over flow\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.grow.empty()) {
      eink_set_iv_topleft(c.grow[0], c.grow[1]);
      eink_set_iv_bottomright(c.grow[2], c.grow[3]);
    }
    EXPECT_EQ(CapturedStdout([&] { eink_update(c.full); }), c.out);
    EXPECT_EQ(NewRequests(), c.requests);
    // A refused or replaced rectangle is dropped too, so the next case starts with nothing
    // pending.
    EXPECT_EQ(Pending(), (std::vector<int>{-1, -1, -1, -1}));
  }
}

TEST_F(PanelTest, RectangleRequestsRefuseWhatEndsBeyondThePanel) {
  struct Case {
    std::function<void()> send;
    Lines requests;
    // An area may end exactly at 600 or 800, but not one pixel further. INT_MAX + 1 must count as
    // beyond the edge, not wrap to a negative sum. Only the far edges are tested: the negative
    // origin and sizes go through unchanged.
    std::string out;
  } cases[] = {
      {[] { eink_update_area(0, 0, 600, 800); }, {"260 0 0 600 800"}, ""},
      {[] { eink_update_area(1, 0, 600, 1); }, {}, "over flow\n"},
      {[] { eink_update_area(0, 1, 1, 800); }, {}, "over flow\n"},
      {[] { eink_update_area(INT_MAX, 0, 1, 1); }, {}, "over flow\n"},
      {[] { eink_update_area(-5, 3, 0, -2); }, {"260 -5 3 0 -2"}, ""},
      {[] { eink_update_area_DU_mode(0, 799, 600, 1); }, {"261 0 799 600 1"}, ""},
      {[] { eink_update_area_DU_mode(0, 800, 1, 1); }, {}, "over flow\n"},
      {[] { eink_update_area_lut(5, 6, 7, 8, 9); }, {"146 5 6 7 8 9"}, ""},
      {[] { eink_update_area_lut(595, 0, 6, 1, 2); }, {}, "over flow\n"},
      {[] { auto_lut_enable(1); }, {"144 0"}, ""},
      {[] { auto_lut_enable(0); }, {"145 0"}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CapturedStdout(cases[i].send), cases[i].out);
    EXPECT_EQ(NewRequests(), cases[i].requests);
  }
}

TEST_F(PanelTest, GrowOperationsMoveEachEdgeOnItsOwn) {
  eink_set_iv_topleft(5, 3);
  eink_set_iv_bottomright(5, 3);
  EXPECT_EQ(Pending(), (std::vector<int>{3, 5, 3, 5}));
  // Row 2 lies above the old top of 5 and moves it, while column 8 lies right of the old left edge
  // of 3 and leaves it. The bottom-right call does the reverse: the right edge goes to 8 and the
  // bottom stays at 5.
  eink_set_iv_topleft(2, 8);
  eink_set_iv_bottomright(2, 8);
  EXPECT_EQ(Pending(), (std::vector<int>{3, 2, 8, 5}));
}

TEST_F(PanelTest, ASecondInitReleasesTheFirstAndStartsAfresh) {
  const int first = fb;
  epd_display("abc");
  ASSERT_EQ(epd_get_xpoint(), 3);
  // Drops the request that epd_display just made, so the last check sees only those of the second
  // init.
  NewRequests();

  ASSERT_EQ(eink_init(), 0);
  EXPECT_EQ(fb, first);  // the lowest free descriptor again: the first was closed
  std::ifstream maps("/proc/self/maps");
  int mappings = 0;
  for (std::string line; std::getline(maps, line);) {
    // Each line of the maps file is one mapping; a second match would mean the first init's
    // mapping was never released.
    if (line.find(HostPath(kFramebufferDevice)) != std::string::npos) ++mappings;
  }
  EXPECT_EQ(mappings, 1);
  EXPECT_TRUE(AllPixels(0xFFFF));
  EXPECT_EQ(epd_get_xpoint(), 0);
  EXPECT_EQ(NewRequests(), (Lines{"100 0", "259 1"}));
}

// Every operation but eink_init does nothing while the layer is closed.
void ExpectClosedLayerDoesNothing(SimDeviceTest *t) {
  // The log may already hold requests from an earlier init, so its length is compared before and
  // after instead of being expected empty.
  const size_t requests = t->LogLines("eink").size();
  const std::vector<int> pending = {iv_x0, iv_y0, iv_xn, iv_yn};
  epd_set_xypoint(4, 2);
  uint16_t src[4] = {0, 0, 0, 0};
  // Text still buffered from before would otherwise be flushed into the capture and fail the check
  // for silence.
  fflush(stdout);
  testing::internal::CaptureStdout();
  eink_update(1);
  eink_update(0);
  eink_update_area(0, 0, 1, 1);
  // On an open panel this area prints "over flow", so the silence here shows that a closed layer
  // does not even report bounds.
  eink_update_area(1, 0, 600, 1);
  eink_update_area_DU_mode(0, 0, 1, 1);
  eink_update_area_lut(0, 0, 1, 1, 1);
  auto_lut_enable(1);
  eink_set_iv_topleft(1, 1);
  eink_set_iv_bottomright(1, 1);
  eink_drawpixel(0, 0, 0);
  draw_rect(0, 0, 1, 1, 0);
  draw_rect(1, 0, 600, 1, 0);
  EXPECT_EQ(eink_set_rect(0, 0, 2, 2, 0), 0);
  eink_drawarea(0, 0, 2, 2, src);
  eink_drawarea_ex(0, 0, 2, 2, src);
  eink_con_area(0, 0, 2, 2);
  eink_set_screen(0);
  EXPECT_EQ(eink_mask(0), 0);
  epd_display("text %d\n", 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(t->LogLines("eink").size(), requests);
  EXPECT_EQ((std::vector<int>{iv_x0, iv_y0, iv_xn, iv_yn}), pending);
  EXPECT_EQ(epd_get_xpoint(), 4);
  EXPECT_EQ(epd_get_ypoint(), 2);
  EXPECT_EQ(get_screen_width(), 0);
  EXPECT_EQ(get_screen_height(), 0);
  // Closing a closed layer gives -1, where closing an open one gives 1.
  EXPECT_EQ(eink_deinit(), -1);
}

// Unlike PanelTest, leaves eink_init to each case, which decides how the layer comes to be closed.
class ClosedPanelTest : public SimDeviceTest {};

TEST_F(ClosedPanelTest, WithoutAFramebufferDeviceEverythingIsANoOp) {
  ASSERT_EQ(unlink(HostPath(kFramebufferDevice).c_str()), 0);
  EXPECT_EQ(eink_init(), -1);
  EXPECT_LT(fb, 0);
  ExpectClosedLayerDoesNothing(this);
}

TEST_F(ClosedPanelTest, AfterDeinitEverythingIsANoOp) {
  ASSERT_EQ(eink_init(), 0);
  EXPECT_EQ(eink_deinit(), 1);
  ExpectClosedLayerDoesNothing(this);
  // The console let go of the unmapped buffer: text moves the cursor only.
  EXPECT_EQ(display_char2fonts("A"), 1);
  // ExpectClosedLayerDoesNothing left the cursor in column 4, and one character moves it to 5.
  EXPECT_EQ(epd_get_xpoint(), 5);
}

TEST_F(ClosedPanelTest, APanelOfOtherThanSixteenBitsStaysClosed) {
  for (int bpp : {8, 24, 32}) {
    SCOPED_TRACE(bpp);
    devsim::DeviceOptions options;
    options.panelBpp = bpp;
    Recreate(options);
    // -2 tells a panel of the wrong depth from a device that cannot be opened, which gives -1.
    EXPECT_EQ(eink_init(), -2);
    EXPECT_LT(fb, 0);
    ExpectClosedLayerDoesNothing(this);
    // Not even the two requests of a normal init are logged, so the depth is judged before the
    // panel is driven.
    EXPECT_EQ(LogLines("eink"), Lines{});
  }
}

TEST_F(PanelTest, DrawpixelSkipsPixelsOffThePanel) {
  // In a linear buffer (600, 0) would be index 600, the first pixel of row 1, so x needs a check
  // of its own. AllPixels would find such a stray write.
  for (auto xy : {std::pair<int, int>{600, 0}, {-1, 0}, {0, 800}, {0, -1}, {INT_MIN, INT_MAX}}) {
    eink_drawpixel(xy.first, xy.second, 0x1234);
  }
  EXPECT_TRUE(AllPixels(0xFFFF));
  EXPECT_EQ(Pending(), (std::vector<int>{-1, -1, -1, -1}));

  eink_drawpixel(3, 5, 0x1234);
  EXPECT_EQ(Pixel(3, 5), 0x1234);
  EXPECT_EQ(Pending(), (std::vector<int>{3, 5, 3, 5}));
}

TEST_F(PanelTest, DrawRectFillsOnlyWhatFitsAndLeavesThePendingRectangle) {
  EXPECT_EQ(CapturedStdout([] { draw_rect(0, 0, 600, 800, 0x0F0F); }), "");
  EXPECT_TRUE(AllPixels(0x0F0F));
  // draw_rect only writes pixels; showing them takes a refresh request from the caller.
  EXPECT_EQ(Pending(), (std::vector<int>{-1, -1, -1, -1}));

  // The second wraps an unsigned sum to a small value.
  for (auto rect : {std::vector<unsigned>{1, 0, 600, 1}, {0, 799, 1, 2}, {UINT_MAX, 0, 2, 1}}) {
    // For the rectangle at UINT_MAX, x + width is 1 in unsigned arithmetic, so a plain sum
    // compared with 600 would let it through.
    EXPECT_EQ(CapturedStdout([&] { draw_rect(rect[0], rect[1], rect[2], rect[3], 0); }),
              "over flow\n");
  }
  EXPECT_TRUE(AllPixels(0x0F0F));

  draw_rect(598, 798, 2, 2, 0);
  EXPECT_EQ(Pixel(599, 799), 0);
  EXPECT_EQ(Pixel(597, 799), 0x0F0F);
  EXPECT_EQ(Pixel(599, 797), 0x0F0F);
}

TEST_F(PanelTest, SetRectClipsAtThePanelAndGrowsByWhatItDrew) {
  // Columns 595 to 604 are cut to 595 to 599 and rows -2 to 1 to 0 and 1; the pending rectangle
  // holds the cut values.
  EXPECT_EQ(eink_set_rect(595, -2, 10, 4, 0), 1);
  EXPECT_EQ(Pixel(595, 0), 0);
  EXPECT_EQ(Pixel(599, 1), 0);
  EXPECT_EQ(Pixel(594, 0), 0xFFFF);
  EXPECT_EQ(Pixel(0, 2), 0xFFFF);  // a row spilling past the right edge would land here
  EXPECT_EQ(Pending(), (std::vector<int>{595, 0, 599, 1}));
}

// Numbers the pixels from 1, so in the small images used here no two are alike and none is white,
// and a shifted row or column shows.
std::vector<uint16_t> Source(int w, int h) {
  std::vector<uint16_t> src(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i + 1);
  return src;
}

TEST_F(PanelTest, DrawareaCutsAtTheRightEdgeWithSourceRowsOfTheRequestedWidth) {
  const std::vector<uint16_t> src = Source(20, 5);
  eink_drawarea(590, 0, 20, 5, src.data());
  // The source keeps its row length of 20 though only 10 columns fit: pixel (590, 1) is src[20],
  // not src[10].
  for (int y = 0; y < 5; ++y) {
    for (int x = 590; x < 600; ++x)
      ASSERT_EQ(Pixel(x, y), src[y * 20 + (x - 590)]) << x << "," << y;
    EXPECT_EQ(Pixel(0, y + 1), 0xFFFF);
  }
  eink_update(0);
  EXPECT_EQ(NewRequests(), Lines{"260 590 0 10 5"});
}

TEST_F(PanelTest, DrawareaExDrawsTheSameAndPrintsItsRectangleBeyondTheEdge) {
  const std::vector<uint16_t> src = Source(20, 5);
  EXPECT_EQ(CapturedStdout([&] { eink_drawarea_ex(590, 0, 20, 5, src.data()); }),
            "eink_drawarea: 590, 0, 609, 4\n");
  for (int y = 0; y < 5; ++y) {
    for (int x = 590; x < 600; ++x) ASSERT_EQ(Pixel(x, y), src[y * 20 + (x - 590)]);
    EXPECT_EQ(Pixel(0, y + 1), 0xFFFF);
  }
  // The pending right edge is the uncut 609, so the update would end at 610 and is refused, unlike
  // after eink_drawarea.
  EXPECT_EQ(CapturedStdout([] { eink_update(0); }), "over flow\n");
  EXPECT_EQ(NewRequests(), Lines{});
}

TEST_F(PanelTest, AnOriginLeftOfAndAboveThePanelHoldsThePendingRectangleToIt) {
  const std::vector<uint16_t> src = Source(10, 10);
  eink_drawarea(-5, -3, 10, 10, src.data());
  // The screen's corner takes source column 5 of row 3, and the last source pixel (9, 9) lands on
  // (4, 6).
  EXPECT_EQ(Pixel(0, 0), src[3 * 10 + 5]);
  EXPECT_EQ(Pixel(4, 6), src[9 * 10 + 9]);
  EXPECT_EQ(Pixel(5, 0), 0xFFFF);
  EXPECT_EQ(Pending(), (std::vector<int>{0, 0, 4, 6}));
  EXPECT_EQ(CapturedStdout([&] { eink_drawarea_ex(-5, -3, 10, 10, src.data()); }),
            "eink_drawarea: 0, 0, 4, 6\n");
}

TEST_F(PanelTest, ConAreaInvertsAndTwiceGivesThePixelsBack) {
  const std::vector<uint16_t> src = Source(12, 12);
  eink_drawarea(0, 0, 12, 12, src.data());
  // Empties the pending rectangle of the draw, which reaches 11 and would hide what eink_con_area
  // adds.
  eink_update(0);

  eink_con_area(0, 0, 10, 10);
  EXPECT_EQ(Pixel(0, 0), static_cast<uint16_t>(~src[0]));
  EXPECT_EQ(Pixel(9, 9), static_cast<uint16_t>(~src[9 * 12 + 9]));
  EXPECT_EQ(Pixel(10, 9), src[9 * 12 + 10]);
  EXPECT_EQ(Pixel(9, 10), src[10 * 12 + 9]);
  // The pending rectangle reaches 10, although the last inverted column and row are 9.
  EXPECT_EQ(Pending(), (std::vector<int>{0, 0, 10, 10}));

  eink_con_area(0, 0, 10, 10);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) ASSERT_EQ(Pixel(x, y), src[y * 12 + x]);
  }

  eink_update(0);
  eink_con_area(595, 795, 10, 10);  // held to the last column and row
  EXPECT_EQ(Pixel(599, 799), 0x0000);
  EXPECT_EQ(Pending(), (std::vector<int>{595, 795, 599, 799}));
}

TEST_F(PanelTest, SetScreenFillsBytesAndPendsTheWholePanel) {
  eink_set_screen(0x1234);
  // Only the low byte counts: 0x34 fills both bytes of each pixel.
  EXPECT_TRUE(AllPixels(0x3434));
  EXPECT_EQ(Pending(), (std::vector<int>{0, 0, 599, 799}));
  eink_set_screen(0x0000);
  EXPECT_TRUE(AllPixels(0x0000));
}

TEST_F(PanelTest, MaskBlendsEveryNibbleTowardsTheMask) {
  struct Case {
    uint16_t screen;
    // Each nibble becomes half of the screen's plus half of the mask's, each half rounded down
    // before the sum. So 15 and 15 give 7 + 7 = 14 (0xE), not 15. For 0x8421 and 0xA6 the halves
    // are 4, 2, 1, 0 and 5, 3, 5, 3, which add up to 0x9563.
    unsigned a;
    uint16_t result;
  } cases[] = {
      {0xFFFF, 0x00, 0x7777}, {0xFFFF, 0xFF, 0xEEEE}, {0x0000, 0xFF, 0x7777},
      {0x0000, 0x12, 0x0101}, {0x8421, 0xA6, 0x9563},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a);
    // Sets the screen without touching the pending rectangle, so the values below come from
    // eink_mask alone.
    draw_rect(0, 0, 600, 800, c.screen);
    eink_set_iv_bottomright(900, 700);  // replaced, not grown
    EXPECT_EQ(eink_mask(c.a), 0);
    EXPECT_TRUE(AllPixels(c.result)) << std::hex << Pixel(0, 0);
    EXPECT_EQ(Pending(), (std::vector<int>{0, 0, 599, 799}));
  }
}

}  // namespace
