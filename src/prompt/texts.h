#pragma once
// The fixed texts of the analysis prompts (they stand in texts.inc). Each prompt is its
// pieces concatenated in order; a piece is either literal text or a slot that the prompt
// builder fills in.

#include <string_view>

namespace ondrel::prompt::texts {

// When a piece is present.
enum class When {
  always,
  markers,              // at least one numbered interactive layer
  no_markers,           // none
  summary,              // the layer summary is not empty
  summary_and_markers,  // both of the above
  connections,          // the design document's `connections` is a non-empty list
  korean,               // the language code is exactly "ko"
};

// What a piece holds.
enum class Slot {
  literal,          // `text`
  prompt_head,      // the shared head of the three analysis prompts
  app_type,         // "desktop web", "tablet app" or "mobile app"
  summary,          // the layer summary text
  user_flow,        // the user-flow section
  booking_service,  // the example case name chosen by us
  korean_block,     // kKoreanBlock
};

struct Piece {
  When when;
  Slot slot;
  std::string_view text;  // only for Slot::literal
};

#include "prompt/texts.inc"

}  // namespace ondrel::prompt::texts
