/*
 * Assembles the prompts from tables of pieces, each with a condition that decides whether it is
 * used and a slot that says what to append. The work runs in two passes: build_common_prefix
 * summarises the frames and fills the head table, then build_task_prompt fills a task's table, in
 * which that finished head is one of the slots. The frame markers found by the summary travel
 * along beside the text, so the numbers in both agree. build_ui_context bypasses the tables and
 * joins the summary and the user flow directly.
 */
#include "prompt/prompts.h"

#include <span>

#include "prompt/design_data.h"
#include "prompt/layer_summary.h"
#include "prompt/texts.h"

namespace ondrel::prompt {
namespace {

using texts::Piece;
using texts::Slot;
using texts::When;

// What the pieces of one prompt are filled and chosen with.
struct Fill {
  // The document is held by reference and both texts as views, so their owners must outlive the
  // Fill.
  const json& document;
  std::string_view head;
  std::string_view summary;
  bool has_markers = false;
  bool korean = false;
};

bool present(When when, const Fill& fill) {
  switch (when) {
    case When::always:
      return true;
    case When::markers:
      return fill.has_markers;
    case When::no_markers:
      return !fill.has_markers;
    // The summary is filled in only while the head is built; in a task's own table it is empty, so
    // conditions that need it fail there.
    case When::summary:
      return !fill.summary.empty();
    case When::summary_and_markers:
      return !fill.summary.empty() && fill.has_markers;
    case When::connections: {
      const json::array_t* connections = core::list_member(fill.document, "connections");
      return connections && !connections->empty();
    }
    case When::korean:
      return fill.korean;
  }
  return false;
}

void append_pieces(std::span<const Piece> pieces, const Fill& fill, std::string& out) {
  for (const Piece& piece : pieces) {
    if (!present(piece.when, fill)) continue;
    switch (piece.slot) {
      case Slot::literal:
        out.append(piece.text);
        break;
      case Slot::prompt_head:
        out.append(fill.head);
        break;
      case Slot::app_type:
        out.append(app_type_phrase(fill.document));
        break;
      case Slot::summary:
        out.append(fill.summary);
        break;
      case Slot::user_flow:
        append_user_flow(fill.document, out);
        break;
      case Slot::booking_service:
        out.append(kBookingServiceExample);
        break;
      case Slot::korean_block:
        out.append(texts::kKoreanBlock);
        break;
    }
  }
}

std::size_t literal_size(std::span<const Piece> pieces) {
  // An estimate for reserve only: it counts pieces whose condition may fail and adds the Korean
  // block whether used or not.
  std::size_t size = texts::kKoreanBlock.size();
  for (const Piece& piece : pieces) size += piece.text.size();
  return size;
}

MarkedPrompt build_task_prompt(std::span<const Piece> pieces, const json& document,
                               std::optional<std::string_view> lang) {
  CommonPrefix head = build_common_prefix(document);
  MarkedPrompt prompt;
  prompt.text.reserve(head.text.size() + literal_size(pieces));
  // The fill views head.text, so head must stay untouched until the pieces are appended; its
  // markers are moved out only afterwards.
  const Fill fill{document, head.text, {}, head.has_markers, wants_korean(lang)};
  append_pieces(pieces, fill, prompt.text);
  prompt.frame_markers = std::move(head.frame_markers);
  return prompt;
}

SemanticSummary summarise(const json& document) {
  const json::array_t* frames = core::list_member(document, "frames");
  return frames ? build_semantic_summary(*frames) : SemanticSummary{};
}

}  // namespace

std::string_view app_type_phrase(const json& document) {
  const json* metadata = core::object_member(document, "metadata");
  const std::string_view app_type = metadata ? core::text_or(*metadata, "appType", "") : "";
  if (app_type == "desktop") return "desktop web";
  if (app_type == "tablet") return "tablet app";
  return "mobile app";
}

// The match is exact: "KO" and "ko-KR" do not count, nor does an absent language.
bool wants_korean(std::optional<std::string_view> lang) { return lang && *lang == "ko"; }

CommonPrefix build_common_prefix(const json& document) {
  SemanticSummary summary = summarise(document);
  CommonPrefix head;
  for (const FrameMarkers& frame : summary.frame_markers) {
    if (!frame.markers.empty()) {
      head.has_markers = true;
      break;
    }
  }
  head.text.reserve(summary.text.size() + literal_size(texts::kPromptHead) + 256);
  // No head and no Korean at this stage, so the prefix depends on the document alone and is the
  // same for every language.
  const Fill fill{document, {}, summary.text, head.has_markers, false};
  append_pieces(texts::kPromptHead, fill, head.text);
  head.frame_markers = std::move(summary.frame_markers);
  return head;
}

MarkedPrompt build_journey_prompt(const json& document, std::optional<std::string_view> lang) {
  return build_task_prompt(texts::kJourneyPrompt, document, lang);
}

std::string build_insights_prompt(const json& document, std::optional<std::string_view> lang) {
  return build_task_prompt(texts::kInsightsPrompt, document, lang).text;
}

MarkedPrompt build_prompt(const json& document, std::optional<std::string_view> lang) {
  return build_task_prompt(texts::kSinglePassPrompt, document, lang);
}

std::string build_ui_context(const json& document) {
  const SemanticSummary summary = summarise(document);
  std::string context;
  if (!summary.text.empty()) {
    context.reserve(summary.text.size() + 64);
    context.append(texts::kUiContextTitle).append(texts::kUiContextLegend);
    context.append(summary.text).append("\n");
  }
  // Outside the test above, since connections can exist without a summary; with neither, the
  // result is empty.
  append_user_flow(document, context);
  return context;
}

}  // namespace ondrel::prompt
