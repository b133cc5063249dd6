/*
 * Folds the tool's output into one session id, one answer text and an optional failure, in a
 * single pass over the lines. A line is parsed by itself, so a broken one costs nothing but its
 * own content. Event lines can set or clear the failure, and both events and older lines can add
 * text to the answer.
 */
#include "cli/codex/jsonl_output.h"

#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace ondrel::cli::codex {
namespace {

// True guarantees a text "type", which the parser relies on when it dereferences that member. A
// line of another type, say "note", is read by its top-level members alone.
bool is_event(const json& line) {
  const std::string* type = core::text_member(line, "type");
  if (type == nullptr) return false;
  return type->starts_with("thread.") || type->starts_with("turn.") || type->starts_with("item.") || *type == "error";
}

// The text a completed agent message adds to the answer.
const std::string* agent_message_text(const json& event) {
  if (core::text_or(event, "type", "") != "item.completed") return nullptr;
  const json* item = core::object_member(event, "item");
  if (item == nullptr || core::text_or(*item, "type", "") != "agent_message") return nullptr;
  return core::text_member(*item, "text");
}

// An event without a text message still fails the run; its line says what the tool printed.
std::string message_or_line(const json* holder, std::string_view line) {
  const std::string* message = holder ? core::text_member(*holder, "message") : nullptr;
  return message ? *message : std::string(line);
}

}  // namespace

CodexOutput parse_codex_jsonl_output(const std::string& text) {
  CodexOutput out;
  std::string answer;
  bool collected = false;
  bool any_event = false;
  const std::string_view all(text);
  std::size_t start = 0;
  // Reaching the size itself is allowed, so the last line needs no newline: for "a\nb" start goes
  // 0, 2, 4 and the loop ends after "b".
  while (start <= all.size()) {
    std::size_t newline = all.find('\n', start);
    if (newline == std::string_view::npos) newline = all.size();
    const std::string_view line = core::trim_unicode_whitespace(all.substr(start, newline - start));
    start = newline + 1;
    if (line.empty()) continue;
    auto value = core::parse_json(line);
    if (!value) continue;
    if (const std::string* thread = core::text_member(*value, "thread_id")) out.answer.session_id = *thread;

    const std::string* piece = nullptr;
    if (is_event(*value)) {
      any_event = true;
      const std::string& type = *core::text_member(*value, "type");
      if (type == "error") {
        // Its message is the tool's complaint, never a piece of the answer.
        out.failure = message_or_line(&*value, line);
        continue;
      }
      if (type == "turn.failed") out.failure = message_or_line(core::object_member(*value, "error"), line);
      // Line order matters: "error" then "turn.completed" leaves no failure, while the reverse
      // order keeps it.
      if (type == "turn.completed") out.failure.reset();
      piece = agent_message_text(*value);
    }
    if (piece == nullptr) piece = core::text_member(*value, "content");
    if (piece == nullptr) piece = core::text_member(*value, "message");
    if (piece != nullptr) {
      answer += *piece;
      // Set even for an empty piece, so an answer that is really empty does not fall back to the
      // raw input.
      collected = true;
    }
  }
  if (collected) {
    out.answer.response = std::move(answer);
  } else if (!any_event) {
    out.answer.response = text;
  }
  return out;
}

}  // namespace ondrel::cli::codex
