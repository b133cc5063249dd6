#pragma once
// The analysis result: joining the two passes of a two-pass analysis, and the marker positions
// the plugin draws. Pure functions; none logs or fails.

#include <vector>

#include "core/json.h"
#include "prompt/design_data.h"
#include "prompt/frame_markers.h"

namespace ondrel::server {

// "journey", "flowSummary" and "overallScore" from the journey answer, "insights" from the
// insights answer, each insight's "journeyStep" name replaced by "journeyStepIndex" (the
// matching step's index, or null).
json merge_journey_insights(json journey_output, json insights_output);

// Frame id -> name for the frames of the imported document with a text id and name.
prompt::FrameNameMap build_frame_name_map_from_data(const json& data);

// One {"frameId", "frameName", "number", "x", "y"} object per marker, in numbering order;
// x and y are written as floating-point numbers (12.0), a non-finite one as null.
json build_marker_positions(const std::vector<prompt::FrameMarkers>& frame_markers,
                            const prompt::FrameNameMap& frame_names);

}  // namespace ondrel::server
