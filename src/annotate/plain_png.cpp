#include "annotate/plain_png.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ondrel::annotate {
namespace {

// libpng's own limits: a larger width or height, or a chunk other than IDAT larger than this,
// is its error, so it is left to libpng to say so.
constexpr std::uint32_t kMaxSide = 1'000'000;
constexpr std::uint32_t kMaxChunk = 8'000'000;

std::uint32_t big_endian(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

struct Chunk {
  std::string_view type;  // four letters
  std::string_view data;
};

// Reads the chunk at `at` and moves past it; nullopt when it runs past the end, is misnamed or
// fails its CRC.
std::optional<Chunk> next_chunk(std::string_view bytes, std::size_t& at) {
  if (bytes.size() - at < 12) return std::nullopt;
  const std::uint32_t length = big_endian(bytes.data() + at);
  if (length > bytes.size() - at - 12) return std::nullopt;
  const std::string_view typed = bytes.substr(at + 4, 4 + std::size_t{length});
  for (char c : typed.substr(0, 4)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  if (libdeflate_crc32(0, typed.data(), typed.size()) != big_endian(typed.data() + typed.size())) {
    return std::nullopt;
  }
  at += 12 + std::size_t{length};
  return Chunk{typed.substr(0, 4), typed.substr(4)};
}

// Chunks that never change what libpng's RGBA picture holds, wherever they stand.
bool is_text_or_time(std::string_view type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt" ||
         type == "tIME";
}

// The chunks a plain PNG may have before its image data: the sRGB chunk, or the gamma of sRGB
// (which libpng reads as no correction), each once, and the pixel size.
bool allowed_before_data(const Chunk& chunk, bool& seen_srgb, bool& seen_gamma) {
  if (chunk.type == "sRGB") {
    if (seen_srgb || chunk.data.size() != 1 || static_cast<unsigned char>(chunk.data[0]) > 3) return false;
    return seen_srgb = true;
  }
  if (chunk.type == "gAMA") {
    if (seen_gamma || chunk.data.size() != 4 || big_endian(chunk.data.data()) != 45455) return false;
    return seen_gamma = true;
  }
  if (chunk.type == "pHYs") return chunk.data.size() == 9;
  return is_text_or_time(chunk.type);
}

#if defined(__SSE2__)
__m128i load4(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

void store4(std::uint8_t* p, __m128i v) {
  const std::int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

__m128i abs_i16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

__m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Four bytes a pixel: each pixel in one register, as libpng's SSE2 filters do. Returns false
// for a filter it leaves to the general loop.
bool unfilter_rgba(std::uint8_t filter, std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* prev,
                   std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  switch (filter) {
    case 1: {
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += 4) store4(out + i, a = _mm_add_epi8(a, load4(in + i)));
      return true;
    }
    case 2: {
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
      }
      for (; i < n; i += 4) store4(out + i, _mm_add_epi8(load4(in + i), load4(prev + i)));
      return true;
    }
    case 3: {
      // The average must truncate, and _mm_avg_epu8 rounds up: take 1 off where it did.
      const __m128i ones = _mm_set1_epi8(1);
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += 4) {
        const __m128i b = load4(prev + i);
        const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), ones));
        store4(out + i, a = _mm_add_epi8(load4(in + i), avg));
      }
      return true;
    }
    case 4: {
      // In 16-bit lanes, so that the distances cannot overflow.
      __m128i a = zero, c = zero;
      for (std::size_t i = 0; i < n; i += 4) {
        const __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load4(in + i), zero);
        __m128i pa = _mm_sub_epi16(b, c);  // p - a, where p = a + b - c
        __m128i pb = _mm_sub_epi16(a, c);  // p - b
        __m128i pc = _mm_add_epi16(pa, pb);  // p - c
        pa = abs_i16(pa), pb = abs_i16(pb), pc = abs_i16(pc);
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // Ties go to a, then b, then c.
        const __m128i nearest =
            select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
        a = _mm_add_epi8(x, nearest);  // wraps in the low byte; the high byte stays 0
        store4(out + i, _mm_packus_epi16(a, a));
        c = b;
      }
      return true;
    }
    default:
      return false;
  }
}
#endif

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes one row's filter. `out` may be `in` or lie before it (the row moves left in place):
// every byte is read before any byte after it is written. `prev` is the row above, unfiltered.
bool unfilter_row(std::uint8_t filter, std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* prev,
                  std::size_t n, std::size_t bpp) {
  if (filter > 4) return false;
#if defined(__SSE2__)
  if (bpp == 4 && unfilter_rgba(filter, out, in, prev, n)) return true;
#endif
  std::size_t i = 0;
  switch (filter) {
    case 0:
      std::memmove(out, in, n);
      break;
    case 1:
      for (; i < bpp; ++i) out[i] = in[i];
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - bpp]);
      break;
    case 2:
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
      break;
    case 3:
      for (; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - bpp] + prev[i]) >> 1));
      break;
    case 4:
      for (; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + paeth(out[i - bpp], prev[i], prev[i - bpp]));
      break;
  }
  return true;
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates the zlib stream into exactly `out_size` bytes, all of the stream and nothing after
// it. The window must be zlib's largest, as libdeflate reads every stream as if it were.
bool inflate_exactly(std::string_view stream, std::uint8_t* out, std::size_t out_size) {
  if (stream.empty() || static_cast<unsigned char>(stream[0]) != 0x78) return false;
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return false;
  std::size_t read = 0, written = 0;
  return libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), out, out_size, &read,
                                       &written) == LIBDEFLATE_SUCCESS &&
         read == stream.size() && written == out_size;
}

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bpp = 0;  // 3 or 4
};

std::optional<Header> plain_header(const Chunk& ihdr, std::uint64_t max_rgba_bytes) {
  if (ihdr.type != "IHDR" || ihdr.data.size() != 13) return std::nullopt;
  const char* d = ihdr.data.data();
  const Header header{big_endian(d), big_endian(d + 4), d[9] == 6 ? 4u : 3u};
  const bool plain = d[8] == 8 && (d[9] == 2 || d[9] == 6) && d[10] == 0 && d[11] == 0 && d[12] == 0;
  if (!plain || header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide ||
      std::uint64_t{header.width} * header.height * 4 > max_rgba_bytes) {
    return std::nullopt;
  }
  return header;
}

// The image data, whole: one view when it came in one IDAT chunk, else joined in `joined`.
std::optional<std::string_view> image_data(std::string_view bytes, std::size_t& at, std::size_t raw_size,
                                           std::string& joined) {
  bool seen_srgb = false, seen_gamma = false;
  std::vector<std::string_view> parts;
  std::optional<Chunk> chunk;
  while ((chunk = next_chunk(bytes, at)) && chunk->type != "IDAT") {
    if (chunk->data.size() > kMaxChunk || !allowed_before_data(*chunk, seen_srgb, seen_gamma)) return std::nullopt;
  }
  // libpng takes an IDAT chunk of up to the inflated size and more; larger ones are left to it.
  for (; chunk && chunk->type == "IDAT"; chunk = next_chunk(bytes, at)) {
    if (chunk->data.size() > std::max<std::size_t>(kMaxChunk, raw_size)) return std::nullopt;
    parts.push_back(chunk->data);
  }
  // After the image data, only text up to the end.
  for (; chunk && chunk->type != "IEND"; chunk = next_chunk(bytes, at)) {
    if (chunk->data.size() > kMaxChunk || !is_text_or_time(chunk->type)) return std::nullopt;
  }
  if (!chunk || !chunk->data.empty() || parts.empty()) return std::nullopt;
  if (parts.size() == 1) return parts.front();
  for (auto part : parts) joined.append(part);
  return joined;
}

}  // namespace

std::optional<RgbaImage> decode_plain_png(std::string_view bytes, std::uint64_t max_rgba_bytes) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (!bytes.starts_with(std::string_view(kSignature, 8))) return std::nullopt;
  std::size_t at = 8;
  const auto ihdr = next_chunk(bytes, at);
  const auto header = ihdr ? plain_header(*ihdr, max_rgba_bytes) : std::nullopt;
  if (!header) return std::nullopt;
  const std::size_t width = header->width, height = header->height, bpp = header->bpp;
  const std::size_t row = width * bpp;
  const std::size_t raw_size = (row + 1) * height;
  std::string joined;
  const auto stream = image_data(bytes, at, raw_size, joined);
  if (!stream) return std::nullopt;

  // Each row is one filter byte and the row's bytes. RGBA rows are inflated into the picture's
  // own buffer, a byte longer per row, and unfiltered leftwards into place; RGB rows are
  // unfiltered where they lie and spread to RGBA.
  RgbaImage image{header->width, header->height, PixelBuffer(bpp == 4 ? raw_size : width * height * 4)};
  PixelBuffer rgb(bpp == 3 ? raw_size : 0);
  std::uint8_t* raw = bpp == 4 ? image.pixels.data() : rgb.data();
  if (!inflate_exactly(*stream, raw, raw_size)) return std::nullopt;

  const std::vector<std::uint8_t> zeros(row);
  const std::uint8_t* prev = zeros.data();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = raw + y * (row + 1);
    std::uint8_t* out = bpp == 4 ? raw + y * row : raw + y * (row + 1) + 1;
    if (!unfilter_row(in[0], out, in + 1, prev, row, bpp)) return std::nullopt;
    prev = out;
  }
  if (bpp == 4) {
    image.pixels.resize(width * height * 4);
    return image;
  }
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = raw + y * (row + 1) + 1;
    std::uint8_t* out = image.pixels.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 0xFF;
    }
  }
  return image;
}

}  // namespace ondrel::annotate
