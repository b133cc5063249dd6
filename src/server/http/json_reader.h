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

  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space; the next byte, or none at the end.
  std::optional<char> peek_after_whitespace();
  void advance() { ++pos_; }

  // A whole value, object or array included.
  json parse_value();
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
  json parse_array();
  json parse_object();
  void parse_ident(std::string_view rest);
  [[noreturn]] void fail_at_index(std::string_view message, std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace ondrel::server
