#pragma once
// Painting numbered markers on a decoded screenshot: a translucent red disc with the number in
// white on top. Pure functions on an RGBA buffer; no codec, no allocation beyond the glyph list.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "annotate/marker.h"
#include "annotate/rgba_image.h"

namespace ondrel::annotate {

// One digit: 7 rows top to bottom, each row's 5 cells as bits, column 0 the highest (0b10000).
using Glyph = std::array<std::uint8_t, 7>;

inline constexpr int kGlyphRows = 7;
inline constexpr int kGlyphColumns = 5;

constexpr bool glyph_cell_lit(const Glyph& glyph, int row, int column) {
  return (glyph[row] >> (kGlyphColumns - 1 - column)) & 1;
}

inline constexpr std::array<Glyph, 10> DIGIT_FONT = {
    Glyph{0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110},  // 0
    Glyph{0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // 1
    Glyph{0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111},  // 2
    Glyph{0b01110, 0b10001, 0b00001, 0b00110, 0b00001, 0b10001, 0b01110},  // 3
    Glyph{0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010},  // 4
    Glyph{0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110},  // 5
    Glyph{0b01110, 0b10000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110},  // 6
    Glyph{0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000},  // 7
    Glyph{0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110},  // 8
    Glyph{0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00001, 0b01110},  // 9
};

// The glyph of every character '0' to '9' of the text, in order; other characters are skipped.
std::vector<Glyph> glyphs_for_number(std::string_view digits);

// Disc radius for a picture: 2.5% of its shorter side, truncated, kept within 16 to 32.
int marker_radius(std::uint32_t width, std::uint32_t height);

// Side of one glyph cell in pixels: 18% of the radius, truncated, at least 1.
int digit_cell_size(int radius);

// Design units to pixels: the truncated product, saturated to the 32-bit range, NaN giving 0.
std::int32_t to_pixel_coordinate(double design_units, double scale);

// Blends the marker colour (220, 38, 38) at opacity 210/255 over one RGBA pixel ("source over").
void blend_marker_pixel(std::uint8_t* rgba);

// Paints the markers in list order (later ones over earlier ones). Parts outside the picture
// are clipped; a marker entirely outside changes nothing.
void draw_markers(RgbaImage& image, std::span<const Marker> markers, double scale);

}  // namespace ondrel::annotate
