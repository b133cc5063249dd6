#pragma once
// Lenient reading of the imported design document. The plugin's document is kept as raw JSON;
// every reader goes through these accessors so that a key that is missing, null or of another
// JSON type counts as absent and takes its default. Numbers of any kind read as doubles.
// Nothing here throws, whatever the design document holds.

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace ondrel::prompt {

// The member `key` of `value` when `value` is an object holding it (null counts as absent),
// else nullptr.
const json* member(const json& value, std::string_view key);

// The member as a text / list / object, or nullptr when absent or of another type.
const std::string* text_member(const json& value, std::string_view key);
const json::array_t* list_member(const json& value, std::string_view key);
const json* object_member(const json& value, std::string_view key);

// The member's text, or `fallback`.
std::string_view text_or(const json& value, std::string_view key, std::string_view fallback);

// The member as a 64-bit float (any JSON number), or `fallback`.
double number_or(const json& value, std::string_view key, double fallback);

// True only for the JSON boolean true (the text "true" or the number 1 do not count).
bool is_true(const json& value, std::string_view key);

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
