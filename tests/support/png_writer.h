#pragma once
// Builds real PNG files for the annotate tests and the benchmark (the agent itself only reads PNG).

#include <string>

#include "annotate/rgba_image.h"

namespace ondrel::testing {

// The picture as an 8-bit RGBA PNG, written by libpng.
std::string encode_png(const annotate::RgbaImage& image);

// A picture of one colour.
annotate::RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b, std::uint8_t a);

}  // namespace ondrel::testing
