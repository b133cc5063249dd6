#pragma once
// A JSON reader over one whole request body that knows where it is, so that every error it
// reports ends in " at line L column C" (line 1-based; column = bytes read on that line).
// It reads one value with only white space around it, refuses nesting deeper than
// core::kJsonDepthLimit ("recursion limit exceeded"), and builds nlohmann values directly.
// Typed records are read through its lower-level steps (records.cpp). Not thread-safe; one
// reader per body.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ondrel::server {

// Reads a whole body as any JSON value (duplicate keys: the last one wins).
std::expected<json, std::string> read_json_value(std::string_view body);

class JsonReader {
 public:
  // Thrown by the steps below and caught by the expected-returning readers; never escapes them.
  struct Failure {
    std::string message;  // complete text, position included
  };

  explicit JsonReader(std::string_view text, std::size_t at = 0) : text_(text), pos_(at) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space; the next byte, or none at the end.
  std::optional<char> peek_after_whitespace();
  void advance() { ++pos_; }

  // A whole value, object or array included.
  json parse_value();
  // Reads and checks a whole value as parse_value does (the same errors at the same places)
  // without building it.
  void skip_value();
  // Reads past a value nobody reads (a member outside a record), refusing what skip_value
  // refuses except for what only building it would need: its nesting has no limit, and a
  // "\u" escape needs only its four hex digits.
  void skip_unread_value();
  // An object at the current position ('{' peeked): `on_member(std::string key)` is called
  // for each member in order, with the reader just past its colon, and reads the value.
  template <typename OnMember>
  void read_object(OnMember&& on_member);
  // An array at the current position ('[' peeked): `on_item()` reads each element in order.
  template <typename OnItem>
  void read_array(OnItem&& on_item);
  // Offset of the next byte to read.
  std::size_t position() const { return pos_; }
  // A string; the next byte must be '"'.
  std::string parse_string();
  // The ':' after an object key.
  void parse_colon();
  // The literal "null" at the current position (after 'n' has been peeked).
  void parse_null();
  bool parse_bool();  // 't' or 'f' peeked

  // Reads the scalar at the current position (or looks at the container opening there) and
  // fails with "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Only white space may follow ("trailing characters").
  void finish();

  // Depth bookkeeping for the containers a caller opens itself.
  void enter_container();
  void leave_container() { --depth_; }

  // Failure positioned at the byte read last (custom errors: missing or duplicate field).
  [[noreturn]] void fail(std::string_view message) const;
  // Failure positioned at the next byte (syntax errors about what comes next).
  [[noreturn]] void fail_at_next(std::string_view message) const;

 private:
  json parse_number();
  // A string ('"' next), decoded into `out`; none: only read past, with any "\u" escape.
  void read_string(std::string* out);
  // The key of a member inside a skipped object, and its colon.
  void skip_member_key();
  void parse_ident(std::string_view rest);
  [[noreturn]] void fail_at_index(std::string_view message, std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

template <typename OnMember>
void JsonReader::read_object(OnMember&& on_member) {
  enter_container();
  ++pos_;
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing an object");
  if (*c != '}') {
    for (;;) {
      if (*c != '"') fail_at_next("key must be a string");
      std::string key = parse_string();
      parse_colon();
      on_member(std::move(key));
      c = peek_after_whitespace();
      if (!c) fail_at_next("EOF while parsing an object");
      if (*c == '}') break;
      if (*c != ',') fail_at_next("expected `,` or `}`");
      ++pos_;
      c = peek_after_whitespace();
      if (!c) fail_at_next("EOF while parsing a value");
      if (*c == '}') fail_at_next("trailing comma");
    }
  }
  ++pos_;
  leave_container();
}

template <typename OnItem>
void JsonReader::read_array(OnItem&& on_item) {
  enter_container();
  ++pos_;
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a list");
  if (*c != ']') {
    for (;;) {
      on_item();
      c = peek_after_whitespace();
      if (!c) fail_at_next("EOF while parsing a list");
      if (*c == ']') break;
      if (*c != ',') fail_at_next("expected `,` or `]`");
      ++pos_;
      c = peek_after_whitespace();
      if (!c) fail_at_next("EOF while parsing a value");
      if (*c == ']') fail_at_next("trailing comma");
    }
  }
  ++pos_;
  leave_container();
}

}  // namespace ondrel::server
