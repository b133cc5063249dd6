/*
 * Decodes the screenshot, paints the markers straight into the decoded pixels and encodes the
 * result; a decode error is passed on and nothing is painted.
 */
#include "annotate/annotate_frame.h"

#include "annotate/codec.h"
#include "annotate/draw.h"

namespace ondrel::annotate {

std::expected<std::string, std::string> annotate_frame(std::string_view image_bytes,
                                                       std::span<const Marker> markers, double scale) {
  auto image = decode_image(image_bytes);
  if (!image) {
    return std::unexpected(std::move(image.error()));
  }
  draw_markers(*image, markers, scale);
  return encode_jpeg(*image);
}

}  // namespace ondrel::annotate
