/*
 * Draws text through display_char2fonts and epd_display and checks four results: the pixels of the
 * mapping, the cell cursor, the logged refresh requests and stdout. The cursor counts cells of 12
 * by 22 pixels, 50 to a row, and carries over from one output to the next, so a case that needs a
 * given start sets it with epd_set_xypoint. Expected pixels are read from the font file, not from
 * the compiled table, so a wrong table cannot confirm itself.
 */
#include "display/display.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/display/panel_fixture.h"

namespace {

constexpr int kGlyphBytes = 44;

// Glyph c as the font file has it: 22 big-endian rows, leftmost pixel in bit 15.
std::vector<uint16_t> FileGlyph(unsigned char c) {
  std::ifstream in(FONT_FILE, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> rows;
  // The glyphs start at byte 32: 'A' (65) is at 32 + 65 * 44 = 2892.
  const size_t at = 32 + size_t{c} * kGlyphBytes;
  // A missing or short file gives no rows, which ExpectCell reports instead of indexing past the
  // end.
  if (file.size() < at + kGlyphBytes) return rows;
  for (size_t r = 0; r < 22; ++r) {
    rows.push_back(static_cast<uint16_t>(static_cast<unsigned char>(file[at + 2 * r]) << 8 |
                                         static_cast<unsigned char>(file[at + 2 * r + 1])));
  }
  return rows;
}

class ConsoleTest : public PanelTest {
 protected:
  // Every pixel of cell (column, row) is black where the glyph is set, else white.
  static void ExpectCell(int column, int row, unsigned char c) {
    const std::vector<uint16_t> glyph = FileGlyph(c);
    ASSERT_EQ(glyph.size(), 22u) << "cannot read " << FONT_FILE;
    for (int i = 0; i < 22; ++i) {
      for (int j = 0; j < 12; ++j) {
        const uint16_t want = (glyph[i] >> (15 - j)) & 1 ? 0x0000 : 0xFFFF;
        ASSERT_EQ(Pixel(column * 12 + j, row * 22 + i), want)
            << "glyph " << int{c} << " " << j << "," << i;
      }
    }
  }
  static void ExpectCursor(int x, int y) {
    EXPECT_EQ(epd_get_xpoint(), x);
    EXPECT_EQ(epd_get_ypoint(), y);
  }
};

TEST(TextfontInit, WhitensExactlyTheBufferAndHomesTheCursor) {
  std::vector<uint16_t> buf(600 * 800 + 2, 0x1234);
  epd_set_xypoint(7, 9);
  EXPECT_EQ(epb_textfont_init(buf.data(), 600, 800), 1);
  for (size_t i = 0; i < 600 * 800; ++i) ASSERT_EQ(buf[i], 0xFFFF) << i;
  EXPECT_EQ(buf[600 * 800], 0x1234);
  EXPECT_EQ(epd_get_xpoint(), 0);
  EXPECT_EQ(epd_get_ypoint(), 0);
}

TEST_F(ConsoleTest, EveryByteButTheNewlineDrawsItsGlyphAndMovesOneCell) {
  for (unsigned char c : std::vector<unsigned char>{'A', 0xE9, '\r', '\t', ' '}) {
    SCOPED_TRACE(int{c});
    epd_set_xypoint(0, 0);
    const char text[2] = {static_cast<char>(c), '\0'};
    display_char2fonts(text);
    ExpectCell(0, 0, c);
    ExpectCursor(1, 0);
    EXPECT_EQ(Pixel(12, 0), 0xFFFF);
    EXPECT_EQ(Pixel(0, 22), 0xFFFF);
  }
}

TEST_F(ConsoleTest, TheFiftiethCharacterWrapsAndANewlineAfterItLeavesAnEmptyRow) {
  epd_set_xypoint(0, 2);
  // 49 characters fill columns 0 to 48, so the M takes column 49 and the cursor goes to row 3 at
  // once. The newline then starts from the empty row 3, which puts Z in row 4.
  display_char2fonts(std::string(49, 'x').c_str());
  ExpectCursor(49, 2);
  display_char2fonts("M");
  ExpectCell(49, 2, 'M');
  ExpectCursor(0, 3);
  display_char2fonts("\nZ");
  ExpectCursor(1, 4);
  ExpectCell(0, 4, 'Z');
  ExpectCell(0, 3, ' ');  // the row skipped is still white
}

TEST_F(ConsoleTest, EachOutputRefreshesTheRectangleItsCursorMovedOver) {
  struct Case {
    const char *name;
    int x, y;
    void (*show)();
    // The request covers the cells between the old and the new cursor: from (5, 3) to (8, 3) is x
    // 60, y 66, 3 * 12 = 36 wide and 22 high. A cursor that ends no further right than it began
    // gives the full width of 600, and each row moved down beyond the first adds 22 to the height.
    std::string request;
    int x1, y1;
    std::string drawn;  // from (x, y) on, up to the first newline
  } cases[] = {
      {"percentage", 5, 3, [] { epd_display("%d%%", 42); }, "260 60 66 36 22", 8, 3, "42%"},
      {"end of a progress line", 5, 3, [] { epd_display("100%%!\n"); }, "260 0 66 600 22", 0, 4,
       "100%!"},
      {"line from column 0", 0, 3, [] { epd_display("%s\n", "Boot"); }, "260 0 66 600 22", 0, 4,
       "Boot"},
      {"two lines", 0, 3, [] { epd_display("ab\ncd"); }, "260 0 66 24 22", 2, 4, "ab"},
      {"three lines", 0, 3, [] { epd_display("a\nb\nc"); }, "260 0 66 12 44", 1, 5, "a"},
      {"empty text", 7, 3, [] { epd_display("%s", ""); }, "260 0 66 600 22", 7, 3, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    epd_set_xypoint(c.x, c.y);
    EXPECT_EQ(CapturedStdout(c.show), "");
    EXPECT_EQ(NewRequests(), Lines{c.request});
    ExpectCursor(c.x1, c.y1);
    for (size_t i = 0; i < c.drawn.size(); ++i)
      ExpectCell(c.x + static_cast<int>(i), c.y, c.drawn[i]);
  }
}

TEST_F(ConsoleTest, ACellOutsideTheBufferIsNotDrawn) {
  struct Case {
    int x, y;
    // The cursor steps even when nothing is drawn: column 50 goes to column 0 of the next row,
    // column -1 to column 0 of its own.
    int x1, y1;
  } cases[] = {
      {0, 36, 1, 36},  // below the last whole row (rows 792 to 799 are left)
      {50, 0, 0, 1},   // right of the last cell
      {-1, 0, 0, 0},
      {0, -1, 1, -1},
      {INT_MAX, 5, 0, 6},  // the column step wraps instead of overflowing
      {0, INT_MAX, 1, INT_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    epd_set_xypoint(c.x, c.y);
    display_char2fonts("W");
    ExpectCursor(c.x1, c.y1);
    EXPECT_TRUE(AllPixels(0xFFFF));
  }
  epd_set_xypoint(0, 36);
  // Row 36 would end at 36 * 22 + 22 = 814, beyond 800, so the refresh is refused.
  EXPECT_EQ(CapturedStdout([] { epd_display("W"); }), "over flow\n");
  EXPECT_EQ(NewRequests(), Lines{});
}

TEST_F(ConsoleTest, LongTextIsCutAt2047Characters) {
  const std::string text(3000, 'x');
  CapturedStdout([&] { epd_display("%s", text.c_str()); });  // beyond the panel: "over flow"
  // 2047 characters are 40 rows of 50 and 47 more; the cursor counts on past the last row of the
  // panel.
  ExpectCursor(2047 % 50, 2047 / 50);

  // Without a terminator in its 2048 bytes, display_char2fonts takes all 2048.
  const std::vector<char> unterminated(2048, 'y');
  epd_set_xypoint(0, 0);
  display_char2fonts(unterminated.data());
  ExpectCursor(2048 % 50, 2048 / 50);
}

}  // namespace
