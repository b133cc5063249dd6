#include "cli/claude/stream_json.h"

#include <algorithm>
#include <cstring>

#include "cli/common/temp_images.h"
#include "cli/common/tool_input.h"
#include "core/base64.h"
#include "core/json_reader.h"
#include "core/uuid.h"

namespace ondrel::cli::claude {

std::string media_type_of_data_url(std::string_view data_url) {
  const bool declared_jpeg = data_url.starts_with("data:image/jpeg") || data_url.starts_with("data:image/jpg");
  const auto comma = data_url.find(',');
  const std::string_view data = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  // What the bytes are wins over what the URL says: the model's service refuses a mismatch.
  return std::string(common::image_media_type_of_base64(data, declared_jpeg ? "image/jpeg" : "image/png"));
}

json stream_json_user_message(json content) {
  // The prompt reaches Claude as the other tools get it (common/tool_input.h).
  if (content.is_array()) {
    for (json& block : content) {
      if (core::text_or(block, "type", "") != "text") continue;
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) *text = common::tool_text(std::move(text->get_ref<std::string&>()));
    }
  }
  return json{{"type", "user"},
              {"session_id", core::new_uuid_v4()},
              {"message", json{{"role", "user"}, {"content", std::move(content)}}}};
}

namespace {

// The compact dump of the message, cut before the prompt's block: keys sorted, so "message"
// comes first and, inside it, "content" before "role".
constexpr std::string_view kHeadStart = R"({"message":{"content":[)";

}  // namespace

std::string stream_json_images_head(const std::vector<std::string>& images) {
  std::string head(kHeadStart);
  for (const auto& url : images) {
    const std::string_view view = url;
    const auto comma = view.find(',');
    const std::string_view data = comma == std::string_view::npos ? view : view.substr(comma + 1);
    core::append_dump(head, json{{"type", "image"},
                                 {"source", json{{"type", "base64"},
                                                 {"media_type", media_type_of_data_url(view)},
                                                 {"data", std::string(data)}}}});
    head += ',';
  }
  return head;
}

std::string stream_json_jpeg_images_head(const std::vector<std::string>& jpeg_images) {
  // Base64 needs no escape in JSON: the block is written as its dump would be.
  // Each image is labelled by its bytes: a screen kept as the PNG it came as is no JPEG.
  constexpr std::string_view kBlockStart = R"({"source":{"data":")";
  constexpr std::string_view kBlockTypeStart = R"(","media_type":")";
  constexpr std::string_view kBlockEnd = R"(","type":"base64"},"type":"image"},)";
  std::size_t size = kHeadStart.size();
  for (const auto& image : jpeg_images) {
    size += kBlockStart.size() + (image.size() + 2) / 3 * 4 + kBlockTypeStart.size() + 10 + kBlockEnd.size();
  }
  std::string head;
  head.reserve(size);
  head += kHeadStart;
  for (const auto& image : jpeg_images) {
    head += kBlockStart;
    head += core::base64_encode(image);
    head += kBlockTypeStart;
    head += common::image_media_type(image, "image/jpeg");
    head += kBlockEnd;
  }
  return head;
}

std::string stream_json_prompt_rest(std::string_view prompt) {
  // The prompt reaches Claude as the other tools get it (common/tool_input.h).
  std::string rest = core::dump(json{{"type", "text"}, {"text", common::tool_text(std::string(prompt))}});
  rest += R"(],"role":"user"},"session_id":)";
  core::append_quoted(rest, core::new_uuid_v4());
  rest += R"(,"type":"user"})";
  return rest;
}

std::string build_stream_json_input_from_base64(const std::vector<std::string>& images, std::string_view prompt) {
  return stream_json_images_head(images) + stream_json_prompt_rest(prompt);
}

namespace {

// Calls `on_value` with the JSON value of each line of `text` that holds one, in order. Lines
// end at "\n", a "\r" before it dropped; a last line without a line feed counts too.
template <typename OnValue>
void for_each_json_line(std::string_view text, OnValue&& on_value) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = last ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only objects can carry members; skip other lines without handing them to the reader.
    if (line.find('{') == std::string_view::npos) continue;
    if (auto value = core::parse_json(line)) on_value(*value);
  }
}

}  // namespace

namespace {

// The length of the longest start `a` and `b` share: usually all of the shorter one, which one
// comparison of memory finds.
std::size_t shared_start(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0 || std::memcmp(a.data(), b.data(), n) == 0) return n;
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

}  // namespace

std::size_t LineText::common_prefix(std::string_view other) const {
  if (const auto text = plain()) return shared_start(*text, other);
  std::size_t common = 0;
  core::JsonReader::decoded_pieces(body_, [&](std::string_view piece) {
    const std::size_t same = shared_start(piece, other.substr(common));
    common += same;
    return same == piece.size();
  });
  return common;
}

void LineText::append_to(std::string& out, std::size_t from) const {
  if (from >= size_) return;
  if (const auto text = plain()) {
    out.append(text->substr(from));
    return;
  }
  out.reserve(out.size() + size_ - from);
  std::size_t at = 0;  // of the decoded text
  core::JsonReader::decoded_pieces(body_, [&](std::string_view piece) {
    if (at + piece.size() > from) out.append(piece.substr(from > at ? from - at : 0));
    at += piece.size();
    return true;
  });
}

std::string LineText::str(std::size_t from) const {
  std::string out;
  append_to(out, from);
  return out;
}

bool ClaudeLine::reports_error() const {
  if (type != "result") return false;
  return is_error || (subtype && subtype->starts_with("error"));
}

std::optional<std::string> ClaudeLine::reason() const {
  if (!reports_error()) return std::nullopt;
  if (result) return result->str();
  if (error) return error;
  return errors;
}

// Reads one line as core::parse_json does, step for step (the same checks, the same nesting
// limit), but builds only the short texts a run reads, and only checks the rest: the long
// ones, the answer, are left where they stand. What it refuses, core::parse_json may still
// take (the library's leniencies): the caller then reads the line as a tree.
class ClaudeLineReader : private core::JsonReader {
 public:
  explicit ClaudeLineReader(std::string_view line)
      : JsonReader(line, Options{.library_numbers = true, .unique_keys = false, .depth_limit = core::kJsonDepthLimit}) {}

  std::optional<ClaudeLine> read() {
    try {
      if (peek_after_whitespace() != '{') return std::nullopt;
      ClaudeLine line;
      read_members([&](std::string_view key) { read_member(key, line); });
      finish();
      return line;
    } catch (const Failure&) {
      return std::nullopt;
    }
  }

 private:
  // Keys are told apart by their length first: most of a line's keys are none of these.
  void read_member(std::string_view key, ClaudeLine& line) {
    switch (key.size()) {
      case 4:
        if (key == "type") return take_text(line.type);
        break;
      case 5:
        if (key == "event") return read_event(line);
        if (key == "model") return take_text(line.model);
        if (key == "error") return take_text(line.error);
        if (key == "delta") return read_delta(line.delta_text, /*typed=*/false);
        break;
      case 6:
        if (key == "result") return take_line_text(line.result);
        if (key == "errors") return read_errors(line.errors);
        break;
      case 7:
        if (key == "message") return read_message(line.text_blocks);
        if (key == "subtype") return take_text(line.subtype);
        if (key == "attempt") {
          line.attempt = take_integer();
          return;
        }
        break;
      case 8:
        if (key == "is_error") {
          line.is_error = take_true();
          return;
        }
        break;
      case 10:
        if (key == "session_id") return take_line_text(line.session_id);
        break;
      case 11:
        if (key == "max_retries") {
          line.max_retries = take_integer();
          return;
        }
        break;
      case 12:
        if (key == "error_status") {
          line.error_status = take_integer();
          return;
        }
        break;
      case 20:
        if (key == "is_api_error_message") {
          line.is_api_error_message = take_true();
          return;
        }
        break;
      default: break;
    }
    skip_value();
  }

  // `out` becomes the text at the current position, or none after checking a value of another
  // kind.
  void take_text(std::optional<std::string>& out) {
    out.reset();
    if (peek_after_whitespace() != '"') {
      skip_value();
      return;
    }
    (void)read_string(StringUse::build, &out.emplace());
  }

  // The same for a text that stays in the line.
  void take_line_text(std::optional<LineText>& out) {
    out.reset();
    if (peek_after_whitespace() != '"') {
      skip_value();
      return;
    }
    const std::size_t start = position();
    const std::size_t size = read_string(StringUse::measure, nullptr);
    out.emplace(text_.substr(start + 1, position() - start - 2), size);
  }

  // Whether the value at the current position is true.
  bool take_true() {
    const auto c = peek_after_whitespace();
    if (c == 't' || c == 'f') return parse_bool();
    skip_value();
    return false;
  }

  // The integer at the current position, as a retry line's is logged; "?" for any other value.
  std::string take_integer() {
    const auto c = peek_after_whitespace();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      skip_value();
      return "?";
    }
    const json number = parse_number();
    return number.is_number_integer() ? std::to_string(number.get<std::int64_t>()) : "?";
  }

  void read_errors(std::optional<std::string>& joined) {
    joined.reset();
    if (peek_after_whitespace() != '[') {
      skip_value();
      return;
    }
    read_array([&] {
      if (peek_after_whitespace() != '"') {
        skip_value();
        return;
      }
      const std::string text = parse_string();
      if (joined) {
        *joined += "; ";
        *joined += text;
      } else {
        joined = text;
      }
    });
  }

  void read_message(std::vector<LineText>& blocks) {
    blocks.clear();
    if (peek_after_whitespace() != '{') {
      skip_value();
      return;
    }
    read_members([&](std::string_view key) {
      if (key != "content") {
        skip_value();
        return;
      }
      blocks.clear();
      if (peek_after_whitespace() != '[') {
        skip_value();
        return;
      }
      read_array([&] { read_block(blocks); });
    });
  }

  void read_block(std::vector<LineText>& blocks) {
    if (peek_after_whitespace() != '{') {
      skip_value();
      return;
    }
    std::optional<std::string> type;
    std::optional<LineText> text;
    read_members([&](std::string_view key) {
      if (key == "type") {
        take_text(type);
      } else if (key == "text") {
        take_line_text(text);
      } else {
        skip_value();
      }
    });
    if (type == "text" && text) blocks.push_back(std::move(*text));
  }

  void read_event(ClaudeLine& line) {
    line.event_type.reset();
    line.event_delta_text.reset();
    if (peek_after_whitespace() != '{') {
      skip_value();
      return;
    }
    read_members([&](std::string_view key) {
      if (key == "type") {
        take_line_text(line.event_type);
      } else if (key == "delta") {
        read_delta(line.event_delta_text, /*typed=*/true);
      } else {
        skip_value();
      }
    });
  }

  // "text" of a "delta" object; `typed`: only when its "type" is no text or "text_delta".
  void read_delta(std::optional<std::string>& text, bool typed) {
    text.reset();
    if (peek_after_whitespace() != '{') {
      skip_value();
      return;
    }
    std::optional<std::string> type;
    read_members([&](std::string_view key) {
      if (key == "text") {
        take_text(text);
      } else if (typed && key == "type") {
        take_text(type);
      } else {
        skip_value();
      }
    });
    if (type && *type != "text_delta") text.reset();
  }

  // An object ('{' next), read as read_object reads it, but `on_member(key)` sees a key without
  // escapes where it stands: most lines hold a dozen keys, none of them escaped.
  template <typename OnMember>
  void read_members(OnMember&& on_member) {
    enter_container();
    advance();
    auto c = peek_after_whitespace();
    if (c != '}') {
      for (;;) {
        if (c != '"') fail_at_next("key must be a string");
        const std::size_t start = position();
        const std::size_t size = read_string(StringUse::measure, nullptr);
        const std::string_view raw = text_.substr(start + 1, position() - start - 2);
        // Every escape is longer than what it stands for.
        if (raw.size() == size) {
          parse_colon();
          on_member(raw);
        } else {
          const std::string key = JsonReader(text_, start).parse_string();
          parse_colon();
          on_member(std::string_view(key));
        }
        c = peek_after_whitespace();
        if (c == '}') break;
        if (c != ',') fail_at_next("expected `,` or `}`");
        advance();
        c = peek_after_whitespace();
        if (c == '}') fail_at_next("trailing comma");
      }
    }
    advance();
    leave_container();
  }

  // Any value, checked as parse_value checks it, nothing built.
  void skip_value() {
    const auto c = peek_after_whitespace();
    if (!c) fail_at_next("EOF while parsing a value");
    switch (*c) {
      case 'n': parse_null(); return;
      case 't':
      case 'f': (void)parse_bool(); return;
      case '"': (void)read_string(StringUse::measure, nullptr); return;
      case '[': read_array([&] { skip_value(); }); return;
      case '{': read_members([&](std::string_view) { skip_value(); }); return;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          (void)parse_number();
          return;
        }
        fail_at_next("expected value");
    }
  }
};

std::optional<ClaudeLine> read_claude_line(std::string_view line) { return ClaudeLineReader(line).read(); }

ClaudeLine claude_line_of(json& value) {
  ClaudeLine line;
  if (!value.is_object()) return line;
  const auto text = [](const json* object, std::string_view key) -> std::optional<std::string> {
    const std::string* found = object ? core::text_member(*object, key) : nullptr;
    return found ? std::optional<std::string>(*found) : std::nullopt;
  };
  // A long text is moved out of the tree, which is read no further.
  const auto long_text = [](json& object, std::string_view key) -> std::optional<LineText> {
    const std::string* found = core::text_member(object, key);
    if (found == nullptr) return std::nullopt;
    return LineText(std::move(const_cast<std::string&>(*found)));
  };
  StreamEventLine event = stream_event_of(value);  // before any text is moved out
  if (event.event_type) line.event_type = LineText(std::move(*event.event_type));
  line.event_delta_text = std::move(event.delta_text);
  line.type = text(&value, "type");
  line.subtype = text(&value, "subtype");
  line.session_id = long_text(value, "session_id");
  line.model = text(&value, "model");
  line.result = long_text(value, "result");
  line.error = text(&value, "error");
  if (const json::array_t* errors = core::list_member(value, "errors")) {
    for (const json& item : *errors) {
      if (!item.is_string()) continue;
      if (line.errors) {
        *line.errors += "; ";
        *line.errors += item.get_ref<const std::string&>();
      } else {
        line.errors = item.get<std::string>();
      }
    }
  }
  line.is_error = core::is_true(value, "is_error");
  line.is_api_error_message = core::is_true(value, "is_api_error_message");
  const auto integer = [&](const char* key) {
    const auto member = value.find(key);
    return member != value.end() && member->is_number_integer() ? std::to_string(member->get<std::int64_t>()) : "?";
  };
  line.attempt = integer("attempt");
  line.max_retries = integer("max_retries");
  line.error_status = integer("error_status");
  const json* message = core::object_member(value, "message");
  if (const json::array_t* content = message ? core::list_member(*message, "content") : nullptr) {
    for (const json& block : *content) {
      if (core::text_or(block, "type", "") != "text" || core::text_member(block, "text") == nullptr) continue;
      if (auto block_text = long_text(const_cast<json&>(block), "text")) line.text_blocks.push_back(std::move(*block_text));
    }
  }
  line.delta_text = text(core::object_member(value, "delta"), "text");
  return line;
}

std::optional<StreamEventLine> read_stream_event_line(std::string_view line) {
  // A line that does not spell the type out is left to the tree, which reads escapes too.
  if (line.find(R"("stream_event")") == std::string_view::npos) return std::nullopt;
  auto facts = read_claude_line(line);
  if (!facts || facts->type != "stream_event") return std::nullopt;
  const auto text = [](const std::optional<LineText>& t) { return t ? std::optional<std::string>(t->str()) : std::nullopt; };
  return StreamEventLine{.session_id = text(facts->session_id),
                         .model = std::move(facts->model),
                         .result = text(facts->result),
                         .event_type = text(facts->event_type),
                         .delta_text = std::move(facts->event_delta_text)};
}

StreamEventLine stream_event_of(const json& value) {
  const auto text = [](const json* object, std::string_view key) -> std::optional<std::string> {
    const std::string* found = object ? core::text_member(*object, key) : nullptr;
    return found ? std::optional<std::string>(*found) : std::nullopt;
  };
  StreamEventLine facts{.session_id = text(&value, "session_id"),
                        .model = text(&value, "model"),
                        .result = text(&value, "result")};
  const json* event = core::object_member(value, "event");
  facts.event_type = text(event, "type");
  const json* delta = event ? core::object_member(*event, "delta") : nullptr;
  const std::string* delta_type = delta ? core::text_member(*delta, "type") : nullptr;
  if (delta_type == nullptr || *delta_type == "text_delta") facts.delta_text = text(delta, "text");
  return facts;
}

bool may_hold_output_members(std::string_view text) {
  // A member is spelled out in the text, or spelled with a "\u" escape.
  const auto present = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  return present("\"result\"") || present("\"session_id\"") || present("\"model\"") || present("\\u");
}

CLIResult parse_claude_json_output(std::string_view text) {
  CLIResult out;
  if (auto whole = core::parse_json(text)) {
    if (const auto* sid = core::text_member(*whole, "session_id")) out.session_id = *sid;
    if (const auto* model = core::text_member(*whole, "model")) out.model = *model;
    const auto* result = core::text_member(*whole, "result");
    out.response = result ? *result : std::string(text);
    return out;
  }

  std::string joined;
  bool any_result = false;
  for_each_json_line(text, [&](const json& value) {
    if (const auto* sid = core::text_member(value, "session_id")) out.session_id = *sid;
    if (const auto* model = core::text_member(value, "model"); model && !out.model) out.model = *model;
    if (const auto* result = core::text_member(value, "result")) {
      joined += *result;
      any_result = true;
    }
  });
  out.response = any_result ? std::move(joined) : std::string(text);
  return out;
}

bool result_line_reports_error(const json& value) {
  if (core::text_or(value, "type", "") != "result") return false;
  if (core::is_true(value, "is_error")) return true;
  const std::string* subtype = core::text_member(value, "subtype");
  return subtype != nullptr && subtype->starts_with("error");
}

std::optional<std::string> result_line_reason(const json& value) {
  if (!result_line_reports_error(value)) return std::nullopt;
  if (const auto* result = core::text_member(value, "result")) return *result;
  if (const auto* error = core::text_member(value, "error")) return *error;
  const json::array_t* errors = core::list_member(value, "errors");
  if (errors == nullptr) return std::nullopt;
  std::optional<std::string> joined;
  for (const json& item : *errors) {
    if (!item.is_string()) continue;
    if (joined) {
      *joined += "; ";
      *joined += item.get_ref<const std::string&>();
    } else {
      joined = item.get<std::string>();
    }
  }
  return joined;
}

std::optional<std::string> failure_reason_of_output(std::string_view text) {
  if (auto whole = core::parse_json(text)) return result_line_reason(*whole);
  std::optional<std::string> reason;
  for_each_json_line(text, [&](const json& value) {
    if (core::text_or(value, "type", "") == "result") reason = result_line_reason(value);
  });
  return reason;
}

}  // namespace ondrel::cli::claude
