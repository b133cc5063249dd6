#pragma once
// What passes between us and the `claude` tool: the stream-json user message we feed it and
// the reading of what it prints (one JSON document, or JSON lines). Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.h"
#include "core/json.h"

namespace ondrel::cli::claude {

// "image/jpeg" for a data URL starting "data:image/jpeg" or "data:image/jpg", else "image/png".
std::string media_type_of_data_url(std::string_view data_url);

// The user message: one base64 image block per data URL (the text after its first comma,
// passed on unchecked), then the prompt as a text block, with a fresh session id; compact,
// keys sorted, no final line feed.
std::string build_stream_json_input_from_base64(const std::vector<std::string>& images, std::string_view prompt);

// The same message in two pieces, for several messages on the same images (the passes of one
// analysis): the head, everything before the prompt's block, built once; and the rest of each
// message, the prompt and a fresh session id. Head then rest is the message, byte for byte.
std::string stream_json_images_head(const std::vector<std::string>& images);
// The head for images given as JPEG bytes: what their data URLs ("data:image/jpeg;base64,...")
// would give, without making them.
std::string stream_json_jpeg_images_head(const std::vector<std::string>& jpeg_images);
std::string stream_json_prompt_rest(std::string_view prompt);

// The message of the same shape from image blocks that are already built.
json stream_json_user_message(json content);

// The answer, session id and model of the tool's output: "result", "session_id" and "model"
// of one JSON object; or, for JSON lines, every "result" joined, the last "session_id" and
// the first "model". Without any "result" the whole text is the answer. Never fails.
CLIResult parse_claude_json_output(std::string_view text);
// False when neither reading of parse_claude_json_output can find a member in `text`: then
// it gives the text itself as the answer, and nothing else.
bool may_hold_output_members(std::string_view text);

// What a run reads of a partial-message line, {"type":"stream_event","event":{...},...}: the
// members that read_stream_event_line and stream_event_of take from it. Each is set only when
// the member is a text, as core::text_member finds it (a repeated key: the last one counts).
struct StreamEventLine {
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> result;
  // "type" of "event", when "event" is an object.
  std::optional<std::string> event_type;
  // "text" of the event's "delta", when "delta" is an object whose "type" is no text or is
  // "text_delta": a piece of the answer when the event is a "content_block_delta".
  std::optional<std::string> delta_text;
  friend bool operator==(const StreamEventLine&, const StreamEventLine&) = default;
};

// The partial-message line that `line` is, read without building its tree; none when it is
// no such line: not one JSON object as core::parse_json reads it, or of another "type". The
// tool prints one per piece of the answer, so these are most of its lines; a caller reads the
// others as a tree, which gives the same facts for a partial-message line (stream_event_of).
std::optional<StreamEventLine> read_stream_event_line(std::string_view line);
// The same facts of a line's value, read as a tree (its "type" is not looked at).
StreamEventLine stream_event_of(const json& value);

// True for a result line (an object whose "type" is "result") that reports a failure:
// "is_error" true, or a "subtype" beginning "error" ("error_during_execution", ...).
bool result_line_reports_error(const json& value);

// The reason a result line that reports a failure gives: its "result" text, else its "error"
// text, else the texts of its "errors" list joined by "; " (where a start-up failure puts
// them). None for any other value, a successful result line included: its text is an
// answer, never a reason.
std::optional<std::string> result_line_reason(const json& value);

// The reason a failed run printed on standard output, where today's releases put it when
// they write nothing to standard error ("Not logged in · Please run /login"): that of the
// last result line, the text read as one JSON document or as JSON lines like
// parse_claude_json_output. None when that line reports no failure or gives no text.
std::optional<std::string> failure_reason_of_output(std::string_view text);

}  // namespace ondrel::cli::claude
