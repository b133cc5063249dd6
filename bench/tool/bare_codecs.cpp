// The floors' codecs: libpng and TurboJPEG called directly, as little as a program that does
// only this work would call them; and the markers drawn as plainly.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <latch>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "annotate/draw.h"
#include "bench.h"

namespace ondrel::bench {

annotate::RgbaImage bare_decode_png(std::string_view png_bytes) {
  png_image png{};
  // The simplified libpng API needs the struct zeroed and its version set before the first call.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size())) throw std::runtime_error(png.message);
  // The header read has filled in width, height and the file's own format. Setting RGBA here
  // selects the output layout, and it must come before PNG_IMAGE_SIZE, which computes the buffer
  // size from this field: 1440 x 900 x 4 = 5,184,000 bytes.
  png.format = PNG_FORMAT_RGBA;
  annotate::RgbaImage image{png.width, png.height, annotate::PixelBuffer(PNG_IMAGE_SIZE(png))};
  // A row stride of 0 means tightly packed rows, which is what the pixel buffer is sized for.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) throw std::runtime_error(png.message);
  return image;
}

std::string bare_encode_jpeg(const annotate::RgbaImage& image) {
  tjhandle tj = tjInitCompress();
  // With a null pointer and size 0, TurboJPEG allocates the output itself, so the buffer has to go
  // back through tjFree once it has been copied into the string.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                             TJPF_RGBA, &jpeg, &jpeg_size, TJSAMP_444, 80, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  std::string out(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  return out;
}

namespace {

// The marker colour (220, 38, 38) at opacity 210/255 over an opaque pixel, per channel value:
// what the agent's blend gives there, looked up instead of computed.
struct OpaqueBlend {
  // Green and blue share a table because the marker colour has 38 in both. Over a white pixel red
  // comes to about (220 * 210 + 255 * 45) / 255 = 226, and green and blue to about 76.
  std::array<std::uint8_t, 256> red{}, green_blue{};
  OpaqueBlend() {
    for (int v = 0; v < 256; ++v) {
      std::uint8_t px[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), 255};
      annotate::blend_marker_pixel(px);
      red[v] = px[0];
      green_blue[v] = px[1];
    }
  }
};

void blend(std::uint8_t* p) {
  // Built on the first call; the language makes that initialisation safe when several pool threads
  // get here together.
  static const OpaqueBlend table;
  // The tables were filled with a destination alpha of 255, so other pixels need the full blend.
  if (p[3] != 255) return annotate::blend_marker_pixel(p);
  p[0] = table.red[p[0]], p[1] = table.green_blue[p[1]], p[2] = table.green_blue[p[2]];
}

}  // namespace

void bare_draw_markers(annotate::RgbaImage& image, std::span<const annotate::Marker> markers) {
  const auto w = static_cast<std::int64_t>(image.width), h = static_cast<std::int64_t>(image.height);
  // The radius is 2.5% of the shorter side, held to 16..32. At 1440 x 900 it is 22, and the digit
  // cell below is 22 * 18 / 100 = 3 pixels. The integer rounding has to match the agent's, or
  // check_same_markers throws.
  const std::int64_t r = std::clamp<std::int64_t>(std::min(w, h) * 25 / 1000, 16, 32);
  const std::int64_t s = std::max<std::int64_t>(1, r * 18 / 100);
  for (const auto& m : markers) {
    // Signed 64-bit coordinates let a disc or digit near the top or left edge start below zero and
    // be clipped, where unsigned ones would wrap.
    const auto cx = static_cast<std::int64_t>(m.x), cy = static_cast<std::int64_t>(m.y);
    for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min(h - 1, cy + r); ++y) {
      const std::int64_t dy = y - cy;
      // Grows to the largest half-width still inside the circle on this row: 22 at the centre when
      // r is 22, and 0 at the top and bottom rows, which are one pixel wide.
      std::int64_t half = 0;
      while ((half + 1) * (half + 1) <= r * r - dy * dy) ++half;
      std::uint8_t* row = image.pixel(0, static_cast<std::uint32_t>(y));
      for (std::int64_t x = std::max<std::int64_t>(0, cx - half); x <= std::min(w - 1, cx + half); ++x) blend(row + 4 * x);
    }
    const std::string digits = std::to_string(m.number);
    const auto n = static_cast<std::int64_t>(digits.size());
    // A glyph is 5 cells wide with a 1-cell gap, so n digits span 6n - 1 cells. With s = 3, "10"
    // is 33 pixels wide and starts 16 left of the centre; the 7-cell height starts 10 above it.
    const std::int64_t left = cx - s * (6 * n - 1) / 2, top = cy - 7 * s / 2;
    for (std::int64_t k = 0; k < n; ++k) {
      const auto& glyph = annotate::DIGIT_FONT[digits[k] - '0'];
      for (int gy = 0; gy < annotate::kGlyphRows; ++gy) {
        for (int gx = 0; gx < annotate::kGlyphColumns; ++gx) {
          if (!annotate::glyph_cell_lit(glyph, gy, gx)) continue;
          const std::int64_t x0 = left + 6 * s * k + gx * s, y0 = top + gy * s;
          for (std::int64_t y = std::max<std::int64_t>(0, y0); y < std::min(h, y0 + s); ++y) {
            for (std::int64_t x = std::max<std::int64_t>(0, x0); x < std::min(w, x0 + s); ++x) {
              std::fill_n(image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), 4, 255);
            }
          }
        }
      }
    }
  }
}

void run_on_pool(boost::asio::thread_pool& pool, std::size_t count, const std::function<void(std::size_t)>& work,
                 const char* what) {
  // Each task counts down once, whether its work returned or threw a std::exception, so a failed
  // frame does not leave the caller waiting. A count of 0 returns at once.
  std::latch done(static_cast<std::ptrdiff_t>(count));
  std::atomic<bool> failed{false};
  for (std::size_t i = 0; i < count; ++i) {
    // The index is copied because the loop moves on; everything else is captured by reference and
    // stays alive only because this function waits below. Call it from outside the pool: a pool
    // thread blocked here could be the one the tasks need.
    boost::asio::post(pool, [&, i] {
      try {
        work(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
        failed = true;
      }
      done.count_down();
    });
  }
  done.wait();
  if (failed) throw std::runtime_error(std::string(what) + ": a frame failed");
}

}  // namespace ondrel::bench
