/*
 * Paints numbered discs into an RGBA buffer in place. Disc radius and digit size are worked out
 * once from the picture's size, then each marker's position is scaled to pixels, its disc blended
 * and its number filled in over it. Shapes are computed in unclipped 64-bit coordinates and cut to
 * the picture just before pixels are touched, so markers may lie partly or wholly outside.
 */
#include "annotate/draw.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ondrel::annotate {
namespace {

constexpr double kOpacity = 210.0 / 255.0;
constexpr double kRed = 220;
constexpr double kGreenBlue = 38;

// Coordinates are 64-bit so that a saturated centre plus the radius cannot overflow.
struct Rect {
  std::int64_t left, top, right, bottom;  // right and bottom exclusive
};

// The rectangle clipped to the picture; empty (left >= right or top >= bottom) when outside.
Rect clip(Rect r, const RgbaImage& image) {
  return {std::max<std::int64_t>(r.left, 0), std::max<std::int64_t>(r.top, 0),
          std::min<std::int64_t>(r.right, image.width), std::min<std::int64_t>(r.bottom, image.height)};
}

std::int64_t isqrt(std::int64_t value) {
  // The floating-point root is only a first guess; the two loops correct it to the exact floor, so
  // 231 gives 15.
  auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(value)));
  while (root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

// Every pixel with dx² + dy² <= r² around the centre, row by row.
void paint_disc(RgbaImage& image, std::int64_t cx, std::int64_t cy, std::int64_t r) {
  // Clipping can only narrow the rows, so |dy| stays within r and the value passed to isqrt is
  // never negative.
  const Rect rows = clip({cx - r, cy - r, cx + r + 1, cy + r + 1}, image);
  for (std::int64_t y = rows.top; y < rows.bottom; ++y) {
    const std::int64_t dy = y - cy;
    // Half the row's width: with r = 16 and dy = 5, isqrt(256 - 25) = 15, so the row spans 31
    // pixels.
    const std::int64_t half = isqrt(r * r - dy * dy);
    const Rect span = clip({cx - half, y, cx + half + 1, y + 1}, image);
    for (std::int64_t x = span.left; x < span.right; ++x) {
      blend_marker_pixel(image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
    }
  }
}

// Overwrites instead of blending: all four bytes become 255, so digits are opaque even on a
// transparent screenshot.
void fill_white(RgbaImage& image, Rect r) {
  const Rect c = clip(r, image);
  for (std::int64_t y = c.top; y < c.bottom; ++y) {
    for (std::int64_t x = c.left; x < c.right; ++x) {
      std::fill_n(image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), 4, 255);
    }
  }
}

// The number centred on (cx, cy): glyphs 5s wide with a gap of s, the block 7s high.
void paint_number(RgbaImage& image, std::int64_t cx, std::int64_t cy, std::uint32_t number, std::int64_t s) {
  const auto glyphs = glyphs_for_number(std::to_string(number));
  const auto n = static_cast<std::int64_t>(glyphs.size());
  // n glyphs of 5s and n - 1 gaps of s make s * (6n - 1). Two digits at s = 4 are 44 wide and 28
  // high, so the block starts at cx - 22, cy - 14.
  const std::int64_t left = cx - (s * (6 * n - 1)) / 2;
  const std::int64_t top = cy - (7 * s) / 2;
  for (std::int64_t k = 0; k < n; ++k) {
    for (int row = 0; row < kGlyphRows; ++row) {
      for (int column = 0; column < kGlyphColumns; ++column) {
        if (!glyph_cell_lit(glyphs[k], row, column)) continue;
        const std::int64_t x = left + 6 * s * k + column * s;
        const std::int64_t y = top + row * s;
        fill_white(image, {x, y, x + s, y + s});
      }
    }
  }
}

}  // namespace

std::vector<Glyph> glyphs_for_number(std::string_view digits) {
  std::vector<Glyph> glyphs;
  glyphs.reserve(digits.size());
  for (char c : digits) {
    if (c >= '0' && c <= '9') glyphs.push_back(DIGIT_FONT[c - '0']);
  }
  return glyphs;
}

int marker_radius(std::uint32_t width, std::uint32_t height) {
  // A 1920 x 1080 picture gives 27. Shorter sides below 640 end at 16, and those from 1,280 up at
  // 32.
  const double scaled = std::trunc(static_cast<double>(std::min(width, height)) * 0.025);
  return static_cast<int>(std::clamp(scaled, 16.0, 32.0));
}

int digit_cell_size(int radius) {
  // Radius 27 gives 4.86, so 4. The minimum matters only for radii below 6, where the product
  // truncates to 0 and the digits would vanish.
  return std::max(1, static_cast<int>(radius * 0.18));
}

std::int32_t to_pixel_coordinate(double design_units, double scale) {
  const double value = design_units * scale;
  // NaN needs its own test because it fails both comparisons below and would reach the cast, which
  // is undefined for values outside the target type.
  if (std::isnan(value)) return 0;
  // 2^31 - 1 and -2^31 are exact in a double, so these comparisons are exact.
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

void blend_marker_pixel(std::uint8_t* rgba) {
  const double a = rgba[3] / 255.0;
  // At least 210/255 whatever the pixel's alpha, so the division below never meets zero.
  const double out_a = kOpacity + a * (1.0 - kOpacity);
  const auto channel = [&](double source, std::uint8_t destination) {
    // Colours are stored without alpha multiplied in, so each side is weighted by its alpha and
    // the sum divided by the resulting one. Over opaque white, red becomes 226 and green and blue
    // 76, after truncation.
    const double value = (source * kOpacity + destination * a * (1.0 - kOpacity)) / out_a;
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
  };
  rgba[0] = channel(kRed, rgba[0]);
  rgba[1] = channel(kGreenBlue, rgba[1]);
  rgba[2] = channel(kGreenBlue, rgba[2]);
  rgba[3] = static_cast<std::uint8_t>(std::clamp(out_a * 255.0, 0.0, 255.0));
}

void draw_markers(RgbaImage& image, std::span<const Marker> markers, double scale) {
  if (image.width == 0 || image.height == 0) return;
  // Sizes depend on the picture alone, so markers on one screenshot share the same radius and
  // digit size whatever `scale` is.
  const int r = marker_radius(image.width, image.height);
  const int s = digit_cell_size(r);
  for (const Marker& marker : markers) {
    const std::int64_t cx = to_pixel_coordinate(marker.x, scale);
    const std::int64_t cy = to_pixel_coordinate(marker.y, scale);
    paint_disc(image, cx, cy, r);
    paint_number(image, cx, cy, marker.number, s);
  }
}

}  // namespace ondrel::annotate
