/*
 * Reads positions and frame names from the raw design JSON, giving zeros or leaving entries out
 * where a member is unusable.
 */
#include "prompt/design_data.h"

namespace ondrel::prompt {

Point bounds_origin(const json& node) {
  const json* bounds = core::object_member(node, "bounds");
  if (!bounds) return {};
  return {core::number_or(*bounds, "x", 0), core::number_or(*bounds, "y", 0)};
}

FrameNameMap build_frame_name_map(const json::array_t* frames) {
  FrameNameMap names;
  // Null gives an empty map, so a failed list lookup can be passed straight in.
  if (!frames) return names;
  for (const json& frame : *frames) {
    const std::string* id = core::text_member(frame, "id");
    const std::string* name = core::text_member(frame, "name");
    if (id && name) names.insert_or_assign(*id, *name);
  }
  return names;
}

}  // namespace ondrel::prompt
