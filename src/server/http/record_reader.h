#pragma once
// How the API reads a request body: the JSON scanner (core/json_reader.h) with the steps the
// typed records and the import need, whose error texts the plugin sees. Not thread-safe; one
// reader per text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_reader.h"

namespace ondrel::server {

// Reads a whole text as any JSON value (duplicate keys: the last one wins; "-0" is the float
// -0.0).
std::expected<json, std::string> read_json_value(std::string_view text);

class RecordReader : public core::JsonReader {
 public:
  using JsonReader::JsonReader;

  // Reads and checks a whole value as parse_value does (the same errors at the same places)
  // without building it.
  void skip_value();
  // Reads past a value nobody reads (a member outside a record), refusing what skip_value
  // refuses except for what only building it would need: its nesting has no limit, and a
  // "\u" escape needs only its four hex digits.
  void skip_unread_value();
  // A string checked as parse_string checks it, without making it: the length of its text
  // (UTF-8, escapes decoded).
  std::size_t measure_string();

  // Reads the scalar at the current position (or looks at the container opening there) and
  // fails with "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  // The key of a member inside a skipped object, and its colon.
  void skip_member_key();
  // Past a number whose value nobody reads, refusing what parse_number refuses.
  void skip_number();
};

}  // namespace ondrel::server
