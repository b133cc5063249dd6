#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondrel::annotate {

// A decoded screenshot: 8 bits per channel in the order red, green, blue, alpha, rows top to
// bottom with no padding between them. Plain value; moving it is cheap, copying is not.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

}  // namespace ondrel::annotate
