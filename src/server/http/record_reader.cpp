#include "server/http/record_reader.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace ondrel::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Floats are shown the way the error texts of the API have always shown them: shortest
// round-trip digits, never an exponent, and at least one decimal place.
std::string float_text(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The end of the number at `at` when it is one a skip may pass without converting it: valid,
// without an exponent, and with at most 300 digits on either side of the point, so never
// beyond a double nor below its smallest. Otherwise npos: the full reading decides.
std::size_t plain_number_end(std::string_view text, std::size_t at) {
  constexpr std::size_t kMostDigits = 300;
  if (text[at] == '-') ++at;
  const std::size_t digits = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  if (at == digits || at - digits > kMostDigits || (text[digits] == '0' && at - digits > 1)) {
    return std::string_view::npos;
  }
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction || at - fraction > kMostDigits) return std::string_view::npos;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) return std::string_view::npos;
  return at;
}

}  // namespace

std::size_t RecordReader::measure_string() { return read_string(StringUse::measure, nullptr); }

void RecordReader::skip_number() {
  if (const std::size_t end = plain_number_end(text_, pos_); end != std::string_view::npos) {
    pos_ = end;
    return;
  }
  (void)parse_number();
}

void RecordReader::skip_value() {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n': parse_null(); return;
    case 't':
    case 'f': (void)parse_bool(); return;
    case '"': (void)measure_string(); return;
    case '[': read_array([&] { skip_value(); }); return;
    case '{': read_object([&](std::string) { skip_value(); }); return;
    default:
      if (*c == '-' || is_digit(*c)) {
        skip_number();
        return;
      }
      fail_at_next("expected value");
  }
}

void RecordReader::skip_member_key() {
  if (text_[pos_] != '"') fail_at_next("key must be a string");
  read_string(StringUse::pass, nullptr);
  parse_colon();
}

void RecordReader::skip_unread_value() {
  // The closing bytes of the containers around the cursor, innermost last. A loop, not
  // recursion, so that no nesting can exhaust the stack.
  std::vector<char> closes;
  for (;;) {
    auto c = peek_after_whitespace();
    if (!c) fail_at_next("EOF while parsing a value");
    if (*c == '[' || *c == '{') {
      const char close = *c == '{' ? '}' : ']';
      ++pos_;
      auto next = peek_after_whitespace();
      if (!next) fail_at_next(eof_text(close));
      if (*next != close) {
        closes.push_back(close);
        if (close == '}') skip_member_key();
        continue;  // to the container's first value
      }
      ++pos_;
    } else if (*c == 'n') {
      parse_null();
    } else if (*c == 't' || *c == 'f') {
      (void)parse_bool();
    } else if (*c == '"') {
      read_string(StringUse::pass, nullptr);
    } else if (*c == '-' || is_digit(*c)) {
      skip_number();
    } else {
      fail_at_next("expected value");
    }
    // A value is complete: close the containers it completes, up to one where another follows.
    for (;;) {
      if (closes.empty()) return;
      const char close = closes.back();
      auto next = peek_after_whitespace();
      if (!next) fail_at_next(eof_text(close));
      if (*next == close) {
        ++pos_;
        closes.pop_back();
        continue;
      }
      if (*next != ',') fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      auto after = peek_after_whitespace();
      if (!after) fail_at_next("EOF while parsing a value");
      if (*after == close) fail_at_next("trailing comma");
      if (close == '}') skip_member_key();
      break;
    }
  }
}

void RecordReader::fail_invalid_type(std::string_view expected) {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n': parse_null(); found = "null"; break;
    case 't':
    case 'f': found = parse_bool() ? "boolean `true`" : "boolean `false`"; break;
    case '"': found = "string " + core::debug_quoted(parse_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) fail_at_next("expected value");
      json number = parse_number();
      if (number.is_number_float()) {
        found = "floating point `" + float_text(number.get<double>()) + "`";
      } else {
        found = "integer `" + number.dump() + "`";
      }
    }
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::expected<json, std::string> read_json_value(std::string_view body) {
  core::JsonReader reader(body);
  try {
    json value = reader.parse_value();
    reader.finish();
    return value;
  } catch (const RecordReader::Failure& failure) {
    return std::unexpected(failure.message);
  }
}

}  // namespace ondrel::server
