#include "server/analysis/merge.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace ondrel::server {
namespace {

struct StepName {
  std::string_view name;
  std::string lower;
  std::size_t lower_chars = 0;
};

std::vector<StepName> step_names_of(const json& result) {
  std::vector<StepName> names;
  const json* journey = core::object_member(result, "journey");
  const json::array_t* steps = journey ? core::list_member(*journey, "steps") : nullptr;
  if (steps == nullptr) return names;
  for (const json& step : *steps) {
    const std::string* name = core::text_member(step, "step");
    if (name == nullptr) continue;
    const std::string& text = *name;
    std::string lower = core::to_lower_unicode(text);
    const std::size_t chars = core::count_scalars(lower);
    names.push_back({text, std::move(lower), chars});
  }
  return names;
}

bool similar_length(std::size_t a, std::size_t b) {
  const std::uint64_t shorter = std::min(a, b), longer = std::max(a, b);
  return shorter * 10 >= longer * 8;
}

// Exact, then case-insensitive, then containment of similar length; the earliest step wins
// within each pass.
std::optional<std::size_t> match_step(std::string_view wanted, const std::vector<StepName>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].name == wanted) return i;
  }
  const std::string lower = core::to_lower_unicode(wanted);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].lower == lower) return i;
  }
  const std::size_t chars = core::count_scalars(lower);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& name = steps[i].lower;
    const bool contains = name.find(lower) != std::string::npos ||
                          lower.find(name) != std::string::npos;
    if (contains && similar_length(chars, steps[i].lower_chars)) return i;
  }
  return std::nullopt;
}

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace

json merge_journey_insights(json journey_output, json insights_output) {
  json result = json::object();
  if (journey_output.is_object()) {
    for (const char* key : {"journey", "flowSummary", "overallScore"}) {
      auto it = journey_output.find(key);
      if (it != journey_output.end()) result[key] = std::move(*it);
    }
  }
  const std::vector<StepName> steps = step_names_of(result);

  json insights = json::array();
  if (insights_output.is_object()) {
    auto it = insights_output.find("insights");
    if (it != insights_output.end()) insights = std::move(*it);
  }
  if (insights.is_array()) {
    for (json& insight : insights) {
      if (!insight.is_object()) continue;
      std::optional<std::size_t> index;
      const std::string* named = core::text_member(insight, "journeyStep");
      if (named != nullptr && !steps.empty()) index = match_step(*named, steps);
      insight["journeyStepIndex"] = index ? json(*index) : json(nullptr);
      insight.erase("journeyStep");
    }
  }
  result["insights"] = std::move(insights);
  return result;
}

prompt::FrameNameMap build_frame_name_map_from_data(const json& data) {
  return prompt::build_frame_name_map(core::list_member(data, "frames"));
}

json build_marker_positions(const std::vector<prompt::FrameMarkers>& frame_markers,
                            const prompt::FrameNameMap& frame_names) {
  json positions = json::array();
  for (const prompt::FrameMarkers& frame : frame_markers) {
    if (frame.markers.empty()) continue;
    auto name = frame_names.find(frame.frame_id);
    const std::string frame_name = name != frame_names.end() ? name->second : std::string();
    for (const annotate::Marker& marker : frame.markers) {
      positions.push_back({{"frameId", frame.frame_id},
                           {"frameName", frame_name},
                           {"number", marker.number},
                           {"x", finite_or_null(marker.x)},
                           {"y", finite_or_null(marker.y)}});
    }
  }
  return positions;
}

}  // namespace ondrel::server
