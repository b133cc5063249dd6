#include "annotate/plain_png.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "annotate/codec.h"

namespace ondrel::annotate {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
  return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The rows of a picture as a PNG stores them: each row's filter byte (row y takes filter
// `(y + first_filter) % 5`, so that every filter meets every position), then its filtered bytes.
std::string filtered_rows(const Bytes& pixels, std::size_t row, std::size_t bpp, int first_filter) {
  std::string out;
  const std::size_t height = pixels.size() / row;
  for (std::size_t y = 0; y < height; ++y) {
    const int filter = static_cast<int>((y + first_filter) % 5);
    out.push_back(static_cast<char>(filter));
    const std::uint8_t* cur = pixels.data() + y * row;
    for (std::size_t i = 0; i < row; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, b = y > 0 ? cur[i - row] : 0;
      const int c = i >= bpp && y > 0 ? cur[i - row - bpp] : 0;
      const int predictor[] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
      out.push_back(static_cast<char>(cur[i] - predictor[filter]));
    }
  }
  return out;
}

std::string zlib_stream(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

// A PNG built chunk by chunk, so that each case can change one thing in it.
struct PngParts {
  std::uint32_t width = 0, height = 0;
  int color_type = 6;  // 6 RGBA, 2 RGB, 3 palette, 0 grey
  int bit_depth = 8;
  int interlace = 0;
  std::string before;  // chunks between IHDR and the image data
  std::string stream;  // the zlib stream of the filtered rows
  std::size_t idat_size = 1 << 20;  // the stream is cut into IDAT chunks of this size
  std::string after;  // chunks between the image data and IEND
  std::string end = chunk("IEND", "");

  std::string file() const {
    std::string png = "\x89PNG\r\n\x1a\n" +
                      chunk("IHDR", be32(width) + be32(height) +
                                        std::string{static_cast<char>(bit_depth), static_cast<char>(color_type), 0, 0,
                                                    static_cast<char>(interlace)}) +
                      before;
    for (std::size_t at = 0; at < stream.size(); at += idat_size) png += chunk("IDAT", stream.substr(at, idat_size));
    return png + after + end;
  }
};

// A gradient, faint noise (where Paeth's distances often tie) and noise, alpha included.
Bytes picture(std::uint32_t width, std::uint32_t height, std::size_t bpp, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes pixels(std::size_t{width} * height * bpp);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t x = i / bpp % width;
    pixels[i] = static_cast<std::uint8_t>(x < width / 3 ? i / bpp / width * 9 + x : x < width * 2 / 3 ? rng() % 4 : rng());
  }
  return pixels;
}

PngParts parts_of(std::uint32_t width, std::uint32_t height, int color_type, unsigned seed = 1, int bit_depth = 8) {
  const std::size_t channels = color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
  const std::size_t bpp = channels * bit_depth / 8;
  PngParts parts{width, height, color_type, bit_depth};
  if (color_type == 3) {
    std::string palette;
    for (int i = 0; i < 256; ++i) palette += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 7)};
    parts.before = chunk("PLTE", palette);
  }
  parts.stream = zlib_stream(filtered_rows(picture(width, height, bpp, seed), width * bpp, bpp, seed % 5));
  return parts;
}

// What libpng's simplified reader makes of the bytes: the RGBA pixels, or its message.
struct LibpngResult {
  bool ok = false;
  Bytes pixels;
  std::string message;
};

LibpngResult read_with_libpng(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  LibpngResult result;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    png.format = PNG_FORMAT_RGBA;
    result.pixels.resize(PNG_IMAGE_SIZE(png));
    result.ok = png_image_finish_read(&png, nullptr, result.pixels.data(), 0, nullptr) != 0;
  }
  result.message = png.message;
  png_image_free(&png);
  return result;
}

// The RGBA picture of 37 x 23 (or RGB), with one change.
std::string changed(const std::function<void(PngParts&)>& change, int color_type = 6) {
  auto parts = parts_of(37, 23, color_type);
  change(parts);
  return parts.file();
}

struct Case {
  const char* name;
  std::function<std::string()> png;
  bool plain;  // taken by the quick road, or left to libpng
};

const Case kCases[] = {
    {"RGBA, every filter", [] { return parts_of(37, 23, 6).file(); }, true},
    {"RGB, every filter", [] { return parts_of(37, 23, 2).file(); }, true},
    {"one pixel", [] { return parts_of(1, 1, 6).file(); }, true},
    {"one column", [] { return parts_of(1, 9, 6, 3).file(); }, true},
    {"rows of 20 bytes", [] { return parts_of(5, 11, 6, 2).file(); }, true},
    {"RGB rows of 3 pixels", [] { return parts_of(3, 12, 2, 4).file(); }, true},
    {"wide", [] { return parts_of(700, 3, 6, 5).file(); }, true},
    {"image data in IDAT chunks of 7 bytes", [] { return changed([](PngParts& p) { p.idat_size = 7; }); }, true},
    {"sRGB, its gamma, pixel size and text, text after",
     [] {
       return changed([](PngParts& p) {
         p.before = chunk("sRGB", std::string(1, '\0')) + chunk("gAMA", be32(45455)) +
                    chunk("pHYs", be32(2835) + be32(2835) + "\x01") + chunk("tEXt", std::string("Software\0x", 10));
         p.after = chunk("tEXt", std::string("Comment\0done", 12)) + chunk("tIME", std::string(7, '\x01'));
       });
     },
     true},
    // Chunks that change what libpng makes of the pixels.
    {"linear gamma", [] { return changed([](PngParts& p) { p.before = chunk("gAMA", be32(100000)); }); }, false},
    {"RGB with a transparent colour",
     [] { return changed([](PngParts& p) { p.before = chunk("tRNS", std::string("\0\x10\0\x20\0\x30", 6)); }, 2); },
     false},
    {"chromaticities",
     [] {
       return changed([](PngParts& p) {
         std::string chrm;
         for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) chrm += be32(v);
         p.before = chunk("cHRM", chrm);
       });
     },
     false},
    {"an unknown chunk", [] { return changed([](PngParts& p) { p.before = chunk("zzZz", "data"); }); }, false},
    {"palette", [] { return parts_of(37, 23, 3).file(); }, false},
    {"grey", [] { return parts_of(37, 23, 0).file(); }, false},
    {"16 bits a channel", [] { return parts_of(37, 23, 6, 1, 16).file(); }, false},
    {"interlaced", [] { return changed([](PngParts& p) { p.interlace = 1; }); }, false},
    // Damage: libpng's own error, or its own reading, decides.
    {"a wrong CRC",
     [] {
       auto png = parts_of(37, 23, 6).file();
       png[33 + 8] ^= 1;  // the first byte of the first IDAT chunk's data
       return png;
     },
     false},
    {"a wrong Adler-32", [] { return changed([](PngParts& p) { p.stream.back() ^= 1; }); }, false},
    {"cut short",
     [] {
       const auto png = parts_of(37, 23, 6).file();
       return png.substr(0, png.size() - 40);
     },
     false},
    {"no IEND", [] { return changed([](PngParts& p) { p.end.clear(); }); }, false},
    {"a filter type of 5",
     [] {
       return changed([](PngParts& p) {
         auto rows = filtered_rows(picture(37, 23, 4, 1), 37 * 4, 4, 1);
         rows[5 * (37 * 4 + 1)] = 5;
         p.stream = zlib_stream(rows);
       });
     },
     false},
    {"a row too few",
     [] {
       return changed([](PngParts& p) { p.stream = zlib_stream(filtered_rows(picture(37, 22, 4, 1), 37 * 4, 4, 1)); });
     },
     false},
    {"data after the image",
     [] {
       return changed([](PngParts& p) { p.stream = zlib_stream(filtered_rows(picture(37, 24, 4, 1), 37 * 4, 4, 1)); });
     },
     false},
    {"bytes after the stream", [] { return changed([](PngParts& p) { p.stream += "tail"; }); }, false},
    {"a smaller window",
     [] {
       return changed([](PngParts& p) {
         p.stream[0] = 0x68;  // 8 KiB; the check bits still hold for 0x68 0x81
         p.stream[1] = static_cast<char>(0x81);
       });
     },
     false},
    {"image data split by another chunk",
     [] {
       auto p = parts_of(37, 23, 6);
       p.idat_size = 100;
       auto png = p.file();
       const auto second = png.find("IDAT", png.find("IDAT") + 4) - 4;
       return png.insert(second, chunk("tEXt", std::string("a\0b", 3)));
     },
     false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlainPng : public ::testing::TestWithParam<Case> {};

// The quick road gives libpng's pixels whenever it takes a file, and takes the files it is for;
// whatever it leaves, decode_image answers exactly as libpng does, error text included.
TEST_P(PlainPng, GivesLibpngsPixelsOrLeavesTheFileToIt) {
  const auto png = GetParam().png();
  const auto libpng = read_with_libpng(png);
  const auto plain = decode_plain_png(png, kMaxRgbaBytes);
  EXPECT_EQ(plain.has_value(), GetParam().plain);
  if (plain) {
    ASSERT_TRUE(libpng.ok) << libpng.message;
    EXPECT_EQ(Bytes(plain->pixels.begin(), plain->pixels.end()), libpng.pixels);
  }
  const auto decoded = decode_image(png);
  ASSERT_EQ(decoded.has_value(), libpng.ok) << (decoded ? libpng.message : decoded.error());
  if (decoded) {
    EXPECT_EQ(Bytes(decoded->pixels.begin(), decoded->pixels.end()), libpng.pixels);
  } else {
    EXPECT_EQ(decoded.error(), "Image decode failed: " + libpng.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PlainPng, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

TEST(PlainPngLimits, APictureOverTheLimitIsLeftToLibpng) {
  const auto png = parts_of(37, 23, 6).file();
  EXPECT_FALSE(decode_plain_png(png, 37 * 23 * 4 - 1));
  EXPECT_TRUE(decode_plain_png(png, 37 * 23 * 4));
}

}  // namespace
}  // namespace ondrel::annotate
