#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "annotate/marker.h"

namespace ondrel::annotate {

// Decodes one screenshot (PNG or JPEG), paints its markers and re-encodes it as JPEG at quality
// 80 without alpha. `scale` turns the markers' design units into screenshot pixels. The error is
// "Image decode failed: …" or "Image encode failed: …". CPU-heavy: call it on core::cpu_pool().
std::expected<std::string, std::string> annotate_frame(std::string_view image_bytes,
                                                       std::span<const Marker> markers, double scale);

}  // namespace ondrel::annotate
