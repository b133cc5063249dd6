/*
 * Makes PNG bytes in memory through libpng's simplified API, and RGBA pictures of a single colour
 * that can serve as its input.
 */
#include "support/png_writer.h"

#include <stdexcept>

#include <png.h>

namespace ondrel::testing {

std::string encode_png(const annotate::RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call only computes the size needed; the second one writes. A row stride
  // of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    throw std::runtime_error(png.message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    throw std::runtime_error(png.message);
  }
  // The second call sets size to the bytes really written, so any excess is cut off.
  bytes.resize(size);
  return bytes;
}

annotate::RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b, std::uint8_t a) {
  // Widening before multiplying keeps the product from overflowing 32 bits; a 2 by 3 picture takes
  // 24 bytes.
  annotate::RgbaImage image{width, height, annotate::PixelBuffer(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

}  // namespace ondrel::testing
