#pragma once
// The project's one JSON scanner: a reader over one whole text that knows where it is, so that
// every error it reports ends in " at line L column C" (line 1-based; column = bytes read on
// that line). It reads one value with only white space around it, refuses nesting deeper than
// kJsonDepthLimit ("recursion limit exceeded"), and builds nlohmann values directly. The API's
// typed records are read through its lower-level steps; parse_json (core/json.h) builds with
// it and leaves only the texts of its errors to the library. Not thread-safe; one reader per
// text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ondrel::core {

// Reads a whole text as any JSON value (duplicate keys: the last one wins; "-0" is the float
// -0.0).
std::expected<json, std::string> read_json_value(std::string_view text);

class JsonReader {
 public:
  // Thrown by the steps below and caught by the expected-returning readers; never escapes them.
  struct Failure {
    std::string message;  // complete text, position included
  };

  // Where a reading that builds values differs from the API's.
  struct Options {
    // "-0" is the integer 0, as in the library's values, not the float -0.0.
    bool library_numbers = false;
    // A key written twice in one object (after unescaping) fails with "repeated key `<key>`"
    // (no position) as soon as it is read, instead of the last one counting.
    bool unique_keys = false;
    // Containers may nest this deep; one more fails with "recursion limit exceeded".
    int depth_limit = kJsonDepthLimit;
  };

  explicit JsonReader(std::string_view text, std::size_t at = 0) : text_(text), pos_(at) {}
  JsonReader(std::string_view text, Options options) : text_(text), options_(options) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space; the next byte, or none at the end.
  std::optional<char> peek_after_whitespace();
  void advance() { ++pos_; }

  // A whole value, object or array included.
  json parse_value();
  // The same for the members of a fixed order (json or ordered_json).
  template <typename J>
  J parse_value_as();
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
  // A string checked as parse_string checks it, without making it: the length of its text
  // (UTF-8, escapes decoded).
  std::size_t measure_string();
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
  // What reading a string makes of it.
  enum class StringUse { build, measure, pass };

  template <typename J>
  J parse_number();
  // A string ('"' next): decoded into `out` (build), or only checked (measure, the length
  // returned), or read past with no more of any "\u" escape than its four hex digits (pass).
  std::size_t read_string(StringUse use, std::string* out);
  // The key of a member inside a skipped object, and its colon.
  void skip_member_key();
  // Past a number whose value nobody reads, refusing what `parse_number` refuses.
  void skip_number();
  void parse_ident(std::string_view rest);
  [[noreturn]] void fail_at_index(std::string_view message, std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Options options_;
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

}  // namespace ondrel::core
