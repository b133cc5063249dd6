#pragma once
// The analysis prompts and the UI context, composed from the imported design document.
// None of these fails: a malformed document (not an object, mistyped keys) only changes what
// is written. Every name and text of the design document reaches a prompt only through the layer
// summary and flow lines, clipped and stripped of line breaks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "prompt/frame_markers.h"

namespace ondrel::prompt {

// Our pick for the second example case name in the output formats.
inline constexpr std::string_view kBookingServiceExample = "Airbnb";

// "desktop web", "tablet app" or "mobile app" from the exact `metadata.appType`.
std::string_view app_type_phrase(const json& document);

// The Korean block is appended only for the language code "ko", exactly.
bool wants_korean(std::optional<std::string_view> lang);

struct CommonPrefix {
  std::string text;
  std::vector<FrameMarkers> frame_markers;  // one per frame; empty when `frames` is no list
  bool has_markers = false;                 // some frame has a numbered layer
};

struct MarkedPrompt {
  std::string text;
  std::vector<FrameMarkers> frame_markers;
};

CommonPrefix build_common_prefix(const json& document);

// The journey pass: journey, flow summary and score, no insights.
MarkedPrompt build_journey_prompt(const json& document, std::optional<std::string_view> lang);

// The insights pass; its marker lists equal the journey prompt's and are dropped.
std::string build_insights_prompt(const json& document, std::optional<std::string_view> lang);

// The single-pass prompt used by the tools that answer in one run.
MarkedPrompt build_prompt(const json& document, std::optional<std::string_view> lang);

// Screen summaries and user flow kept on the job for chat; empty when there is neither.
std::string build_ui_context(const json& document);

}  // namespace ondrel::prompt
