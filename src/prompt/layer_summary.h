#pragma once
// The compact text summary of each screen's layer tree that the AI tool reads next to the
// screenshot, and the numbering of the interactive layers that marker drawing paints on it.
// Pure functions of the design document: the same frames always give the same text and numbers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/marker.h"
#include "core/json.h"
#include "prompt/frame_markers.h"

namespace ondrel::prompt {

// `text` without line feeds and carriage returns, cut after `limit` characters (Unicode
// scalar values, counted after the removal); a character is never split.
std::string clip_chars(std::string_view text, std::size_t limit);

struct SemanticSummary {
  std::string text;                         // one "### " block per screen that wrote lines
  std::vector<FrameMarkers> frame_markers;  // one per frame, in frame order
};

// The depth below which layers are left out, from the number of frames.
std::size_t depth_cap_for(std::size_t frame_count);

// Summarises the design document's `frames` list; marker numbers run from 1 across all frames.
SemanticSummary build_semantic_summary(const json::array_t& frames);

// Appends the lines of a list of sibling layers and their subtrees (runs of like siblings
// collapsed) to `out`; numbers interactive layers from `counter`, recording them in `markers`
// relative to the frame origin (frame_x, frame_y).
void render_layer_list(const json::array_t& layers, std::size_t depth, std::size_t depth_cap,
                       std::string& out, std::uint32_t& counter, double frame_x, double frame_y,
                       std::vector<annotate::Marker>& markers);

// Appends the line of one layer, or of a run of `run_count` like siblings represented by its
// first layer, numbering it when it is interactive.
void render_single_layer(const json& layer, std::size_t depth, std::size_t run_count,
                         std::string& out, std::uint32_t& counter,
                         std::vector<annotate::Marker>& markers, double frame_x, double frame_y);

// Appends the "## User Flow" section built from the design document's `connections`;
// appends nothing when `connections` is not a non-empty list.
void append_user_flow(const json& document, std::string& out);

}  // namespace ondrel::prompt
