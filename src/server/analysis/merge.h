#pragma once
// The analysis result: joining the two passes of a two-pass analysis, and the marker positions
// the plugin draws. Pure functions; none logs or fails.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "prompt/design_data.h"
#include "prompt/frame_markers.h"

namespace ondrel::server {

// "journey", "flowSummary" and "overallScore" from the journey answer, "insights" from the
// insights answer, each insight's "journeyStep" name replaced by "journeyStepIndex" (the
// matching step's index, or null).
json merge_journey_insights(json journey_output, json insights_output);

// dump(merge_journey_insights(journey_output, extract_json(insights_answer))), or extract_json's
// error when the answer holds no JSON. A long answer is merged straight off its text, insight by
// insight, with no value made of it; a text the project's reader refuses is left to the parse,
// which words the error (or reads what only the library reads).
std::expected<std::string, std::string> merge_journey_insights_text(const json& journey_output,
                                                                    std::string_view insights_answer);
// The text road alone, over the JSON text extract_json would parse (cli::common::json_text):
// the merged text, or absent where the reader refuses that text.
std::optional<std::string> merge_journey_insights_off_text(const json& journey_output, std::string_view answer_json);

prompt::FrameNameMap build_frame_name_map_from_data(const json& data);

// One {"frameId", "frameName", "number", "x", "y"} object per marker, in numbering order;
// x and y are written as floating-point numbers (12.0), a non-finite one as null.
json build_marker_positions(const std::vector<prompt::FrameMarkers>& frame_markers,
                            const prompt::FrameNameMap& frame_names);

}  // namespace ondrel::server
