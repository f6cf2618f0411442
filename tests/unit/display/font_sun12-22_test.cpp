/*
 * Compares the compiled glyph table byte for byte with the font file from byte 32 on, and checks
 * that the descriptor gives the glyph size and points at that table.
 */
#include "display/font_sun12-22.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> FontFile() {
  std::ifstream in(FONT_FILE, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// The font file itself is pinned by its digest (the test font_file_digest).
TEST(FontSun12x22, TableIsTheFontFilesBitmap) {
  const std::vector<uint8_t> file = FontFile();
  // Must stop the test: an unreadable file gives an empty vector, and memcmp would read past its
  // end.
  ASSERT_GE(file.size(), 32 + sizeof fontdata_sun12x22);
  EXPECT_EQ(memcmp(file.data() + 32, fontdata_sun12x22, sizeof fontdata_sun12x22), 0);
}

TEST(FontSun12x22, Descriptor) {
  EXPECT_EQ(font_sun_12x22.idx, 7);
  EXPECT_STREQ(font_sun_12x22.name, "SUN12x22");
  EXPECT_EQ(font_sun_12x22.width, 12);
  EXPECT_EQ(font_sun_12x22.height, 22);
  EXPECT_EQ(font_sun_12x22.data, fontdata_sun12x22);
  EXPECT_EQ(font_sun_12x22.pref, -1);
}

}  // namespace
