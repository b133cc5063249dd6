#pragma once
#include <cstdint>

namespace ondrel::annotate {

// One numbered interactive layer: its position relative to the frame's top-left corner in
// design units (not scaled) and the number shown as "[N] " in the summary and on the image.
struct Marker {
  double x = 0;
  double y = 0;
  std::uint32_t number = 0;
};

}  // namespace ondrel::annotate
