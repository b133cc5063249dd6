#pragma once
// The project's one JSON scanner: a reader over one whole text that knows where it is, so that
// every error it reports ends in " at line L column C" (line 1-based; column = bytes read on
// that line). It reads one value with only white space around it, refuses nesting deeper than
// kJsonDepthLimit ("recursion limit exceeded"), and builds nlohmann values directly. Readers of
// typed records build on its steps; parse_json (core/json.h) builds with it and leaves only
// the texts of its errors to the library. Not thread-safe; one reader per text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/detail/json_text.h"
#include "core/json.h"

namespace ondrel::core {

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
  [[gnu::always_inline]] std::optional<char> peek_after_whitespace() {
    // Most values and keys follow their comma or colon at once: no call for those.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return text_[pos_];
    return skip_whitespace();
  }
  void advance() { ++pos_; }

  // A whole value, object or array included.
  json parse_value();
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
  [[gnu::always_inline]] void parse_colon() {
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      return;
    }
    parse_spaced_colon();
  }
  // The literal "null" at the current position (after 'n' has been peeked).
  void parse_null();
  bool parse_bool();  // 't' or 'f' peeked

  // The text of a string this reader accepted, given as `body`, the bytes between its quotes:
  // `on_piece(std::string_view)` gets it in order, runs of bytes as they stand and each escape
  // decoded, until it returns false. A long text is compared or copied where it stands.
  template <typename OnPiece>
  static void decoded_pieces(std::string_view body, OnPiece&& on_piece);

  // Only white space may follow ("trailing characters").
  void finish();

  // Depth bookkeeping for the containers a caller opens itself.
  void enter_container();
  void leave_container() { --depth_; }

  // Failure positioned at the byte read last (custom errors: missing or duplicate field).
  [[noreturn]] void fail(std::string_view message) const;
  // Failure positioned at the next byte (syntax errors about what comes next).
  [[noreturn]] void fail_at_next(std::string_view message) const;

 protected:
  // What reading a string makes of it.
  enum class StringUse { build, measure, pass };

  // A string ('"' next): decoded into `out` (build), or only checked (measure, the length
  // returned), or read past with no more of any "\u" escape than its four hex digits (pass).
  std::size_t read_string(StringUse use, std::string* out) {
    // Most strings are one run of bytes that stand for themselves: read with no call.
    const std::size_t first = pos_ + 1;
    bool non_ascii = false;
    const std::size_t end = detail::plain_run_end(text_.data(), first, text_.size(), non_ascii);
    if (end == text_.size() || text_[end] != '"') return read_escaped_string(use, out);
    if (use == StringUse::build) out->append(text_.data() + first, end - first);
    pos_ = end + 1;
    if (non_ascii) check_utf8(first, end);
    return end - first;
  }
  // A number at the current position.
  json parse_number();

  // Steps of readers that write what they read as its compact dump. A value, appended as the
  // dump writes what the parse makes of it; an object ('{' next) goes to `object(out)`, which
  // reads it whole, its values through this again (the dump's key order is the caller's).
  template <typename Object>
  void append_value(std::string& out, Object&& object);
  // A string ('"' next): one without escapes is its own dump, one with them is decoded and
  // escaped again.
  void append_string(std::string& out);
  // A number ('-' or a digit next).
  void append_number(std::string& out);
  // "EOF while parsing an object" or "... a list", by the container's closing byte.
  static std::string_view eof_text(char close) {
    return close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  // The elements of the container at the current position, which `close` ends; `on_item()`
  // reads each (an object's key included).
  template <typename OnItem>
  void read_items(char close, OnItem&& on_item);

  std::string_view text_;
  std::size_t pos_ = 0;

 private:
  void parse_ident(std::string_view rest);
  std::optional<char> skip_whitespace();
  // read_string past the first run of plain bytes, from the opening quote.
  std::size_t read_escaped_string(StringUse use, std::string* out);
  // Fails as read_string does unless the bytes [first, end) are UTF-8.
  void check_utf8(std::size_t first, std::size_t end) const;
  void parse_spaced_colon();
  // The escape at `at` of a body decoded_pieces reads: its text into `out`, and where the next
  // byte is.
  static std::size_t decode_escape(std::string_view body, std::size_t at, char (&out)[4], std::size_t& size);
  [[noreturn]] void fail_at_index(std::string_view message, std::size_t index) const;

  int depth_ = 0;
  Options options_;
};

template <typename OnPiece>
void JsonReader::decoded_pieces(std::string_view body, OnPiece&& on_piece) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t escape = body.find('\\', at);
    const std::size_t end = escape == std::string_view::npos ? body.size() : escape;
    if (end > at && !on_piece(body.substr(at, end - at))) return;
    if (end == body.size()) return;
    char text[4];
    std::size_t size = 0;
    at = decode_escape(body, escape, text, size);
    if (!on_piece(std::string_view(text, size))) return;
  }
}

template <typename OnMember>
void JsonReader::read_object(OnMember&& on_member) {
  read_items('}', [&] {
    if (peek_after_whitespace() != '"') fail_at_next("key must be a string");
    std::string key = parse_string();
    parse_colon();
    on_member(std::move(key));
  });
}

template <typename OnItem>
void JsonReader::read_array(OnItem&& on_item) {
  read_items(']', on_item);
}

template <typename Object>
void JsonReader::append_value(std::string& out, Object&& object) {
  const auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n':
      parse_null();
      out += "null";
      return;
    case 't':
    case 'f': out += parse_bool() ? "true" : "false"; return;
    case '"': append_string(out); return;
    case '[': {
      out += '[';
      bool first = true;
      read_array([&] {
        if (!first) out += ',';
        first = false;
        append_value(out, object);
      });
      out += ']';
      return;
    }
    case '{': object(out); return;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        append_number(out);
        return;
      }
      fail_at_next("expected value");
  }
}

template <typename OnItem>
void JsonReader::read_items(char close, OnItem&& on_item) {
  enter_container();
  ++pos_;
  auto c = peek_after_whitespace();
  if (!c) fail_at_next(eof_text(close));
  if (*c != close) {
    for (;;) {
      on_item();
      c = peek_after_whitespace();
      if (!c) fail_at_next(eof_text(close));
      if (*c == close) break;
      if (*c != ',') fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      c = peek_after_whitespace();
      if (!c) fail_at_next("EOF while parsing a value");
      if (*c == close) fail_at_next("trailing comma");
    }
  }
  ++pos_;
  leave_container();
}

}  // namespace ondrel::core
