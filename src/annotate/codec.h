#pragma once
// Screenshot codecs: PNG and JPEG in, JPEG out. The error texts are the ones a failed analysis
// shows, so they are fixed: "Image decode failed: " / "Image encode failed: " followed by the
// codec's own message. Every function is safe for concurrent use from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "annotate/rgba_image.h"

namespace ondrel::annotate {

// The largest decoded picture accepted: 512 MiB of RGBA. A screenshot whose header asks for
// more is refused before its pixel buffer is allocated.
inline constexpr std::uint64_t kMaxRgbaBytes = 512ull * 1024 * 1024;

inline constexpr int kJpegQuality = 80;

// The width and height a PNG or JPEG says it has, read from its header alone (nothing is
// decoded). The errors are those decode_image gives for an unreadable header.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes of the RGBA picture decode_image would allocate.
  std::uint64_t rgba_bytes() const { return std::uint64_t{width} * height * 4; }
};
std::expected<ImageSize, std::string> read_image_size(std::string_view bytes);

// Decodes PNG or JPEG bytes, recognised from their content, into RGBA. Truncated, damaged or
// unknown content fails, as does a picture needing more than `max_rgba_bytes` of RGBA.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes,
                                                   std::uint64_t max_rgba_bytes = kMaxRgbaBytes);

// Encodes the picture as baseline JPEG (no chroma subsampling, so thin white digits on red
// keep their edges); the alpha channel is dropped, not composited.
std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality = kJpegQuality);

}  // namespace ondrel::annotate
