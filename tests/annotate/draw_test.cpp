/*
 * Draws numbered markers on solid pictures and compares the pixels with results worked out
 * separately here. The disc is checked against the points with dx² + dy² <= r², and the digits
 * against a font written out as text, so an error in the drawing code's own tables is not repeated
 * in the expectation. Most pictures are opaque black, on which the disc blends to (181, 31, 31)
 * and digits are pure white, so the two can be told apart. The remaining tests cover coordinates
 * off the picture, conversion to pixels and paint order.
 */
#include "annotate/draw.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/png_writer.h"

namespace ondrel::annotate {
namespace {

using testing::solid_image;

// The digit font as drawn on paper, independent of the bit encoding in the code.
const char* const kFontRows[10][7] = {
    {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."},
    {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."},
    {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"},
    {".###.", "#...#", "....#", "..##.", "....#", "#...#", ".###."},
    {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."},
    {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."},
    {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."},
    {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."},
    {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."},
    {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."},
};

// The coordinates must lie inside the picture, since they are cast to unsigned without a check.
bool is_white(const RgbaImage& image, std::int64_t x, std::int64_t y) {
  const auto* p = image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}

// Whether (x, y) lies in a lit cell of `digits` laid out from (left, top) with cell size s.
bool in_lit_cell(const std::string& digits, std::int64_t left, std::int64_t top, std::int64_t s, std::int64_t x,
                 std::int64_t y) {
  // Needed because integer division truncates toward zero: with left = 490 and s = 4, x = 489
  // would give glyph 0, column 0 and count as part of the digit.
  if (x < left || y < top) return false;
  // A glyph takes five columns plus one blank, so the step is 6s. With left = 478 and s = 4, x =
  // 502 gives k = 1, column 0.
  const std::int64_t k = (x - left) / (6 * s);
  const std::int64_t column = (x - left - 6 * s * k) / s;
  const std::int64_t row = (y - top) / s;
  // Column 5 is the gap between glyphs. This check must precede the lookup, which would otherwise
  // read past the string or the font.
  if (k >= static_cast<std::int64_t>(digits.size()) || column >= 5 || row >= 7) return false;
  // Requires that the text hold decimal digits only, as std::to_string gives for an unsigned
  // number.
  return kFontRows[digits[k] - '0'][row][column] == '#';
}

// Every pixel of the picture (on a black background) is white exactly where the number's lit
// cells are.
void expect_number_at(const RgbaImage& image, const std::string& digits, std::int64_t left, std::int64_t top,
                      std::int64_t s) {
  int mismatches = 0;
  for (std::int64_t y = 0; y < image.height; ++y) {
    for (std::int64_t x = 0; x < image.width; ++x) {
      // The increment runs only on a mismatch, so the first five are reported by position and the
      // rest are just counted. The scan covers the whole picture, so stray white pixels far from
      // the number are found too.
      if (is_white(image, x, y) != in_lit_cell(digits, left, top, s, x, y) && ++mismatches <= 5) {
        ADD_FAILURE() << "digits " << digits << " pixel (" << x << ", " << y << ")";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

std::vector<std::uint8_t> rgba(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(MarkerBlend, SourceOverValues) {
  struct Case {
    std::vector<std::uint8_t> before, after;
  };
  // The marker colour has alpha 210. Over opaque white, red is (220 * 210 + 255 * 45) / 255 = 226
  // and green (38 * 210 + 255 * 45) / 255 = 76; over black the second term vanishes, leaving 181
  // and 31.
  const Case cases[] = {
      {{0, 0, 0, 0}, {220, 38, 38, 210}},
      {{17, 200, 90, 0}, {220, 38, 38, 210}},  // a transparent pixel's colour does not count
      {{255, 255, 255, 255}, {226, 76, 76, 255}},
      {{0, 0, 0, 255}, {181, 31, 31, 255}},
  };
  for (const auto& c : cases) {
    auto pixel = c.before;
    // Blends in place, so the test works on a copy of the four bytes.
    blend_marker_pixel(pixel.data());
    EXPECT_EQ(pixel, c.after);
  }
}

TEST(MarkerGeometry, RadiusAndCellSizeFromPictureSize) {
  struct Case {
    std::uint32_t width, height;
    int radius, cell;
  };
  // The radius stays within 16 and 32: a 1 x 1 picture still gets 16, and 2000 x 1400 gets 32.
  const Case cases[] = {{1000, 600, 16, 2}, {1000, 1000, 25, 4}, {2000, 1400, 32, 5}, {1, 1, 16, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(marker_radius(c.width, c.height), c.radius) << c.width << "x" << c.height;
    EXPECT_EQ(digit_cell_size(c.radius), c.cell);
  }
  // Goes through the full range of radii to fix where the cell size steps up: at 17, 23 and 28.
  for (int r = 16; r <= 32; ++r) {
    const int expected = r == 16 ? 2 : r <= 22 ? 3 : r <= 27 ? 4 : 5;
    EXPECT_EQ(digit_cell_size(r), expected) << r;
  }
  // Sides this large do not fit a signed 32-bit integer, so a narrowing conversion would show up
  // here as a wrong radius.
  EXPECT_EQ(marker_radius(4'000'000'000u, 4'000'000'000u), 32);
}

TEST(MarkerGeometry, DiscCoversExactlyThePointsWithinTheRadius) {
  auto image = solid_image(1000, 600, 0, 0, 0, 255);  // r = 16
  const Marker marker{500, 300, 1};
  draw_markers(image, {&marker, 1}, 1.0);

  const std::vector<std::uint8_t> blended = {181, 31, 31, 255}, untouched = {0, 0, 0, 255};
  struct Edge {
    int dx, dy;
    bool inside;
  };
  // The limit is 16² = 256 and is inclusive. (9, 13) gives 250 and is inside; (16, 1) gives 257
  // and (10, 13) gives 269, both outside. These points all avoid the digit, which spans only -5 to
  // 4 across and -7 to 6 down, so the inside ones have the blended colour.
  const Edge edges[] = {{16, 0, true},  {-16, 0, true},  {0, 16, true},   {0, -16, true}, {9, 13, true},
                        {17, 0, false}, {-17, 0, false}, {0, 17, false},  {16, 1, false}, {10, 13, false},
                        {12, 12, false}, {11, 11, true}, {-11, -11, true}};
  for (const auto& e : edges) {
    EXPECT_EQ(rgba(image, 500 + e.dx, 300 + e.dy), e.inside ? blended : untouched) << e.dx << "," << e.dy;
  }
  // The window reaches 20, past the radius, so pixels painted just outside the disc would raise
  // the count. White digit pixels count as changed too, and lie wholly within the disc.
  int changed = 0, lattice = 0;
  for (int dy = -20; dy <= 20; ++dy) {
    for (int dx = -20; dx <= 20; ++dx) {
      changed += rgba(image, 500 + dx, 300 + dy) != untouched;
      lattice += dx * dx + dy * dy <= 16 * 16;
    }
  }
  EXPECT_EQ(changed, lattice);
  EXPECT_EQ(rgba(image, 0, 0), untouched);
}

TEST(MarkerDigits, EveryGlyphIsDrawnCentredInWhite) {
  for (std::uint32_t digit = 0; digit <= 9; ++digit) {
    auto image = solid_image(1000, 1000, 0, 0, 0, 255);  // r = 25, s = 4
    const Marker marker{500, 500, digit};
    draw_markers(image, {&marker, 1}, 1.0);
    // One glyph: 5s = 20 wide, 7s = 28 high, so left = 500 - 10, top = 500 - 14.
    expect_number_at(image, std::to_string(digit), 490, 486, 4);
    // One pixel left of the glyph box the disc's colour must show, not white.
    EXPECT_EQ(rgba(image, 489, 500), (std::vector<std::uint8_t>{181, 31, 31, 255}));
  }
}

TEST(MarkerDigits, MultiDigitNumbersAndOddWidthsTruncateTowardZero) {
  struct Case {
    std::uint32_t width, height, number;
    std::int64_t left, top, s;
  };
  // A number of n digits is (6n - 1)s wide, as the last glyph has no gap after it. Ten digits at s
  // = 4 take 236, half of which is 118. That is far beyond the disc's radius of 25, so digits are
  // expected outside the disc as well.
  const Case cases[] = {
      {1000, 1000, 12, 500 - 22, 500 - 14, 4},  // 11s = 44 wide, glyphs at 478 and 502
      {2000, 1400, 7, 500 - 12, 500 - 17, 5},   // 25/2 and 35/2 truncate
      {2000, 1400, 12, 500 - 27, 500 - 17, 5},  // 55/2 truncates
      {1000, 1000, 4294967295u, 500 - 118, 500 - 14, 4},
  };
  for (const auto& c : cases) {
    auto image = solid_image(c.width, c.height, 0, 0, 0, 255);
    const Marker marker{500, 500, c.number};
    draw_markers(image, {&marker, 1}, 1.0);
    expect_number_at(image, std::to_string(c.number), c.left, c.top, c.s);
  }
}

TEST(MarkerClipping, MarkerAtOriginDrawsAQuarterDisc) {
  auto image = solid_image(1000, 600, 0, 0, 0, 255);  // r = 16, s = 2
  const Marker marker{0, 0, 7};
  draw_markers(image, {&marker, 1}, 1.0);
  // Only the quadrant with x and y from 0 up is on the picture, so the lattice count includes both
  // axes.
  int changed = 0, lattice = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      changed += rgba(image, x, y) != std::vector<std::uint8_t>{0, 0, 0, 255};
      lattice += x * x + y * y <= 16 * 16;
    }
  }
  EXPECT_EQ(changed, lattice);
  // The box is 10 x 14, so it starts at (-5, -7) and is cut, not moved. Pixel (0, 0) falls in
  // column 5 / 2 = 2 of row 7 / 2 = 3, which is lit in "7".
  expect_number_at(image, "7", -5, -7, 2);
}

TEST(MarkerClipping, HugeOrNonFiniteCoordinatesAreSafe) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto blank = solid_image(1000, 600, 0, 0, 0, 255);
  struct Case {
    double x, y, scale;
  };
  // 2147483600 fits in 32 bits, but the number drawn there does not: at s = 2 it is 118 wide, from
  // 2147483541 to 2147483659, past INT32_MAX. Wrapped arithmetic could bring such pixels back into
  // the picture.
  const Case far_away[] = {
      {inf, 300, 1},         {-inf, 300, 1},        {500, inf, 1},       {1e12, 1e12, 1},
      {-1e12, 300, 1},       {500, -1e12, 1},       {2147483647, 300, 1}, {-2147483648.0, 300, 1},
      {2147483600, 300, 1},  {500, 1e300, 1e300},   {-1e308, 300, 1e10},  {500, 300, inf},
  };
  for (const auto& c : far_away) {
    auto image = blank;
    const Marker marker{c.x, c.y, 4294967295u};
    draw_markers(image, {&marker, 1}, c.scale);
    EXPECT_TRUE(image.pixels == blank.pixels) << c.x << ", " << c.y << " x " << c.scale;
  }
  // A coordinate that is not a number counts as 0.
  auto at_origin = blank, at_nan = blank;
  const Marker origin{0, 300, 3}, not_a_number{nan, 300, 3};
  draw_markers(at_origin, {&origin, 1}, 1.0);
  draw_markers(at_nan, {&not_a_number, 1}, 1.0);
  EXPECT_TRUE(at_nan.pixels == at_origin.pixels);
  // Without this check, the comparison above would also pass if neither marker had been drawn.
  EXPECT_FALSE(at_nan.pixels == blank.pixels);
}

TEST(MarkerClipping, PixelCoordinatesSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double units, scale;
    std::int32_t pixel;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 where rounding down would give -4. Converting
  // NaN or a value such as 1e12 straight to a 32-bit integer is undefined in C++, so those must be
  // handled before the cast. The last case lies just below the limit and must not saturate.
  const Case cases[] = {
      {400, 0.5, 200},           {-3.7, 1, -3},           {3.7, 1, 3},
      {std::nan(""), 1, 0},      {1, std::nan(""), 0},    {inf, 0, 0},  // inf * 0 is NaN
      {1e12, 1, INT32_MAX},      {-1e12, 1, INT32_MIN},   {inf, 1, INT32_MAX},
      {-inf, 1, INT32_MIN},      {2147483647.9, 1, INT32_MAX}, {-2147483648.9, 1, INT32_MIN},
      {2147483646.5, 1, 2147483646},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_pixel_coordinate(c.units, c.scale), c.pixel) << c.units << " x " << c.scale;
  }
}

TEST(MarkerOrder, LaterMarkersPaintOverEarlierOnes) {
  // Column 1 of row 1 is lit in "1" (".##..") and not in "8" ("#...#").
  const std::int64_t x = 490 + 4, y = 486 + 4;
  const Marker one{500, 500, 1}, eight{500, 500, 8};
  auto one_then_eight = solid_image(1000, 1000, 0, 0, 0, 255);
  const Marker first[] = {one, eight};
  draw_markers(one_then_eight, first, 1.0);
  // The first marker leaves this pixel white, then the second one's disc blends over it, giving
  // the over-white value and not the over-black (181, 31, 31).
  EXPECT_EQ(rgba(one_then_eight, x, y), (std::vector<std::uint8_t>{226, 76, 76, 255}));

  auto eight_then_one = solid_image(1000, 1000, 0, 0, 0, 255);
  const Marker second[] = {eight, one};
  draw_markers(eight_then_one, second, 1.0);
  // In the reverse order the "1" comes last, and its digit covers both discs in opaque white.
  EXPECT_TRUE(is_white(eight_then_one, x, y));
}

TEST(MarkerDigits, GlyphsForNumberSkipsOtherCharacters) {
  const auto glyphs = glyphs_for_number("a1-20");
  // Fatal, because the lines below index three elements.
  ASSERT_EQ(glyphs.size(), 3u);
  // The glyphs keep the order of the text, with the letter and the hyphen leaving no blank entry.
  EXPECT_EQ(glyphs[0], DIGIT_FONT[1]);
  EXPECT_EQ(glyphs[1], DIGIT_FONT[2]);
  EXPECT_EQ(glyphs[2], DIGIT_FONT[0]);
  EXPECT_TRUE(glyphs_for_number("").empty());
}

}  // namespace
}  // namespace ondrel::annotate
