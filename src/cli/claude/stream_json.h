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

// A text of an output line: where it stands in the line, a string's bytes between its quotes
// as the line's reader accepted them, decoded only as far as asked (the tool's whole answer
// is megabytes, and usually repeats what the run already holds); or a text of its tree.
class LineText {
 public:
  LineText() = default;
  // `body` of a string that decodes to `size` bytes; it holds escapes when it is longer.
  LineText(std::string_view body, std::size_t size) : body_(body), size_(size) {}
  explicit LineText(std::string text) : owned_(std::move(text)), size_(owned_.size()), is_owned_(true) {}

  std::size_t size() const { return size_; }
  // The length of the longest start the text shares with `other`.
  std::size_t common_prefix(std::string_view other) const;
  bool is_prefix_of(std::string_view other) const { return size_ <= other.size() && common_prefix(other) == size_; }
  // The text from its byte `from` on, appended to `out`.
  void append_to(std::string& out, std::size_t from = 0) const;
  std::string str(std::size_t from = 0) const;

  friend bool operator==(const LineText& a, std::string_view b) { return a.size() == b.size() && a.is_prefix_of(b); }
  friend bool operator==(const LineText& a, const LineText& b) { return a == std::string_view(b.str()); }

 private:
  // The text itself: owned, or a body without escapes.
  std::optional<std::string_view> plain() const {
    if (is_owned_) return std::string_view(owned_);
    if (body_.size() == size_) return body_;
    return std::nullopt;
  }

  std::string_view body_;
  std::string owned_;
  std::size_t size_ = 0;
  bool is_owned_ = false;
};

// What a run reads of any output line of the tool: each text member is set only when it is a
// text, as core::text_member finds it (a repeated key: the last one counts).
struct ClaudeLine {
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  // Every partial-message line repeats the session id: it is copied only where it is kept.
  std::optional<LineText> session_id;
  std::optional<std::string> model;
  std::optional<LineText> result;
  std::optional<std::string> error;
  // The texts of "errors", joined by "; ", when it is a list holding any.
  std::optional<std::string> errors;
  bool is_error = false;  // "is_error" is true
  bool is_api_error_message = false;
  // "attempt", "max_retries" and "error_status" when they are integers, else "?".
  std::string attempt = "?";
  std::string max_retries = "?";
  std::string error_status = "?";
  // The "text" of each block of "message"'s "content" list whose "type" is "text".
  std::vector<LineText> text_blocks;
  // "text" of "delta", when that is an object.
  std::optional<std::string> delta_text;
  // "type" of "event" and the piece its "delta" holds, as StreamEventLine has them.
  std::optional<LineText> event_type;
  std::optional<std::string> event_delta_text;

  // What result_line_reports_error and result_line_reason say of the line.
  bool reports_error() const;
  std::optional<std::string> reason() const;

  friend bool operator==(const ClaudeLine&, const ClaudeLine&) = default;
};

// The facts of `line`, read without building its tree and pointing into it; none when the
// line is not one JSON object as the project's reader takes it. A caller reads such a line as
// a tree (core::parse_json may still take it) and its facts with claude_line_of.
std::optional<ClaudeLine> read_claude_line(std::string_view line);
// The same facts of a line's value, read as a tree; its long texts are moved out of it.
ClaudeLine claude_line_of(json& value);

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
