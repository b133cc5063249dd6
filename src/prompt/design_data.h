#pragma once
// Lenient reading of the imported design document. The plugin's document is kept as raw JSON;
// every reader goes through these accessors and core/json.h's lenient lookups, so that a key
// that is missing, null or of another JSON type counts as absent and takes its default.
// Nothing here throws, whatever the design document holds.

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace ondrel::prompt {

// `bounds.x` / `bounds.y` of a frame or layer, 0 when absent.
struct Point {
  double x = 0;
  double y = 0;
};
Point bounds_origin(const json& node);

// Frame id -> frame name, for the frames with a text `id` and a text `name` (the full name,
// not clipped); a later frame with the same id replaces the earlier entry.
using FrameNameMap = std::unordered_map<std::string, std::string>;
FrameNameMap build_frame_name_map(const json::array_t* frames);

}  // namespace ondrel::prompt
