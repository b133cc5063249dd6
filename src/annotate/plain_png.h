#pragma once
// The quick road for the screenshots the plugin sends: a plain PNG (8-bit RGB or RGBA, not
// interlaced, undamaged, with no chunk that would make libpng change its pixels) is inflated
// whole by libdeflate and unfiltered in place, about twice as fast as libpng reads it. The
// pixels are libpng's own; anything else is left to libpng. Safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string_view>

#include "annotate/rgba_image.h"

namespace ondrel::annotate {

// The RGBA picture when the PNG is plain and its picture fits in `max_rgba_bytes`; nullopt
// when it is not plain, or is damaged or too large in any way, so that libpng gives either the
// same pixels or its own error text.
std::optional<RgbaImage> decode_plain_png(std::string_view bytes, std::uint64_t max_rgba_bytes);

}  // namespace ondrel::annotate
