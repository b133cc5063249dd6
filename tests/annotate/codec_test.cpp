/*
 * Feeds the image codec pictures built in memory and checks what comes back, as exact bytes for
 * PNG and within a tolerance for JPEG. Failure cases start from a valid encoded file and change it
 * at known offsets, so the defect is known before decode_image sees it. The results are tested
 * with fatal assertions before their value or error is read in most tests. Error texts are checked
 * too, because they tell a refusal by size from a failure in the data.
 */
#include "annotate/codec.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "support/png_writer.h"

namespace ondrel::annotate {
namespace {

using testing::encode_png;
using testing::solid_image;

// A small picture whose every pixel differs, alpha included.
RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  // Widening width to size_t first keeps the whole product out of 32-bit arithmetic.
  RgbaImage image{width, height, PixelBuffer(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = image.pixel(x, y);
      // Values wrap modulo 256 once x * 7 passes 255: x = 39 gives 273, stored as 17. Alpha falls
      // by one per column, so a decoder that dropped or premultiplied it would not return the same
      // bytes.
      p[0] = static_cast<std::uint8_t>(x * 7), p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>(x + y), p[3] = static_cast<std::uint8_t>(255 - x);
    }
  }
  return image;
}

// Rewrites the IHDR dimensions of a PNG (and its CRC), leaving the rest as it was.
std::string with_png_dimensions(std::string png, std::uint32_t width, std::uint32_t height) {
  // Writes v big-endian, as PNG requires: 20000 is 0x4E20 and becomes 00 00 4E 20.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Signature (8), length (4), "IHDR" (4), then width and height; the CRC covers type and data.
  put32(16, width);
  put32(20, height);
  // Must come after both dimensions are written. The 17 bytes from offset 12 are the 4-byte type
  // and 13 bytes of data, so the CRC itself sits at 12 + 17 = 29. With a stale CRC, a decoder
  // could reject the file for that and never reach the size check.
  put32(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

// Rewrites the dimensions in a baseline JPEG's start-of-frame segment.
std::string with_jpeg_dimensions(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  const auto sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) {
    // ADD_FAILURE marks the test failed but lets it go on; the fatal macros cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no SOF0 segment";
    return jpeg;
  }
  // Marker (2), length (2), precision (1), then height and width, big-endian.
  jpeg[sof + 5] = static_cast<char>(height >> 8), jpeg[sof + 6] = static_cast<char>(height);
  // 30000 is 0x7530, stored as 75 then 30. This segment has no checksum, so nothing else needs to
  // change.
  jpeg[sof + 7] = static_cast<char>(width >> 8), jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

// With position 0, rfind can match only at the start and does not search the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ImageCodec, PngDecodesToExactRgba) {
  const auto original = gradient(37, 23);
  auto decoded = decode_image(encode_png(original));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 37u);
  EXPECT_EQ(decoded->height, 23u);
  EXPECT_TRUE(decoded->pixels == original.pixels);
}

TEST(ImageCodec, GreyPngIsWidenedToRgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 2, png.height = 1, png.format = PNG_FORMAT_GRAY;
  const std::uint8_t grey[] = {10, 200};
  // The size goes in as the buffer's capacity and comes out as the number of bytes written, hence
  // the resize below.
  png_alloc_size_t size = 1024;
  std::string bytes(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&png, bytes.data(), &size, 0, grey, 0, nullptr)) << png.message;
  bytes.resize(size);
  auto decoded = decode_image(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  // Grey is copied into all three colour channels, and the missing alpha becomes 255.
  EXPECT_EQ(decoded->pixels, (PixelBuffer{10, 10, 10, 255, 200, 200, 200, 255}));
}

TEST(ImageCodec, JpegOutDropsAlphaAndKeepsColour) {
  const auto source = solid_image(64, 48, 200, 100, 50, 0);  // fully transparent: alpha is dropped, not composited
  auto jpeg = encode_jpeg(source);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_TRUE(starts_with(*jpeg, "\xFF\xD8\xFF"));
  auto decoded = decode_image(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  const auto* p = decoded->pixel(30, 20);
  // JPEG is lossy and converts colours with rounding, so exact values cannot be expected even from
  // a solid picture.
  EXPECT_NEAR(p[0], 200, 3);
  EXPECT_NEAR(p[1], 100, 3);
  EXPECT_NEAR(p[2], 50, 3);
  EXPECT_EQ(p[3], 255);
}

TEST(ImageCodec, DamagedOrUnknownContentFails) {
  const std::string png = encode_png(gradient(40, 30));
  const std::string jpeg = *encode_jpeg(gradient(40, 30));
  std::string png_bad_crc = png;
  // The closing IEND chunk takes 12 bytes and the CRC before it 4, so 20 from the end lands in the
  // last four data bytes. The CRC is left alone and no longer matches.
  png_bad_crc[png.size() - 20] ^= 0x55;  // inside the IDAT data
  std::string jpeg_garbled = jpeg;
  // The first half and the final two bytes, the end marker, stay intact, so only the compressed
  // data is bad.
  for (std::size_t i = jpeg.size() / 2; i < jpeg.size() - 2; ++i) jpeg_garbled[i] = '\xFF';

  // The cuts stop the decoder at different stages. For example, 20 bytes of PNG hold the
  // signature, the chunk length and type, and the width, but no height.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "hello, world"},
      {"png signature only", png.substr(0, 8)},
      {"png cut in the header", png.substr(0, 20)},
      {"png cut in the data", png.substr(0, png.size() / 2)},
      {"png with a damaged chunk", png_bad_crc},
      {"jpeg start marker only", "\xFF\xD8\xFF"},
      {"jpeg cut in the header", jpeg.substr(0, 40)},
      {"jpeg cut in the data", jpeg.substr(0, jpeg.size() * 2 / 3)},
      {"jpeg with garbled data", jpeg_garbled},
  };
  for (const auto& [name, bytes] : cases) {
    auto decoded = decode_image(bytes);
    ASSERT_FALSE(decoded) << name;
    EXPECT_TRUE(starts_with(decoded.error(), "Image decode failed: ")) << name << ": " << decoded.error();
    // The prefix alone is not enough; some reason must follow it.
    EXPECT_GT(decoded.error().size(), std::string("Image decode failed: ").size()) << name;
  }
  EXPECT_EQ(decode_image("hello").error(), "Image decode failed: The image format could not be determined");
}

TEST(ImageCodec, PicturesNeedingTooMuchMemoryAreRefusedFromTheHeader) {
  // Tiny files whose headers claim pictures of 1.6 GB and 3.6 GB of RGBA.
  const std::string png = with_png_dimensions(encode_png(gradient(8, 8)), 20000, 20000);
  auto from_png = decode_image(png);
  ASSERT_FALSE(from_png);
  // 20000 x 20000 x 4 is 1,600,000,000 bytes, above the default limit of 512 MiB. The file still
  // holds data for 8 x 8 pixels, so the exact text shows that the size was the ground for refusal,
  // not the mismatched data.
  EXPECT_EQ(from_png.error(), "Image decode failed: image of 20000 x 20000 pixels needs more than 536870912 bytes of RGBA");

  const std::string jpeg = with_jpeg_dimensions(*encode_jpeg(gradient(8, 8)), 30000, 30000);
  auto from_jpeg = decode_image(jpeg);
  ASSERT_FALSE(from_jpeg);
  // 3,600,000,000 bytes is more than a signed 32-bit integer holds, so this also catches a size
  // computed in one.
  EXPECT_EQ(from_jpeg.error(), "Image decode failed: image of 30000 x 30000 pixels needs more than 536870912 bytes of RGBA");

  // The limit is inclusive: 16 x 16 RGBA is 1024 bytes.
  const std::string small = encode_png(gradient(16, 16));
  EXPECT_TRUE(decode_image(small, 1024));
  EXPECT_FALSE(decode_image(small, 1023));
  EXPECT_TRUE(decode_image(*encode_jpeg(gradient(16, 16)), 1024));
  EXPECT_FALSE(decode_image(*encode_jpeg(gradient(16, 16)), 1023));
}

TEST(ImageCodec, EncodingAnEmptyPictureFails) {
  auto jpeg = encode_jpeg(RgbaImage{});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(starts_with(jpeg.error(), "Image encode failed: ")) << jpeg.error();
}

}  // namespace
}  // namespace ondrel::annotate
