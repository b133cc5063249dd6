/*
 * Reads JSON by recursive descent over one text, with a single cursor, pos_, that the steps share
 * and move forward. parse_value peeks at the next byte and hands over to the step for that kind of
 * value; containers come back to it for their elements through read_array and read_object. A step
 * expects its first byte to have been peeked and leaves the cursor just past what it read. Errors
 * are thrown as Failure, with the position worked out from the cursor, so whether a byte is
 * consumed before or after its test decides the column reported. The append_ steps use the same
 * scanning to write compact text instead of building values.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cstdint>

#include "core/detail/json_text.h"
#include "core/text.h"

namespace ondrel::core {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit's value, or -1 for a byte that is no hex digit; read_hex4 turns the -1 into an error,
// while decode_escape relies on never meeting it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point in the shortest UTF-8 form: the lead byte holds the top bits and each
// following byte six more, so U+20AC becomes E2 82 AC. Surrogates must be refused or paired before
// the call, as nothing here checks for them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number's exponent is read up to this size; any larger is as far out of range.
constexpr std::int64_t kSaturatedExponent = std::int64_t{1} << 40;

// The power of ten of a number's first nonzero digit (1234.5e2 → 5, 0.00123 → -3): the digits
// of its integer part are [integer_begin, integer_end), of its fraction [fraction_begin,
// fraction_end). A number of no nonzero digit is 0 and never out of range.
std::int64_t magnitude(std::string_view text, std::size_t integer_begin, std::size_t integer_end,
                       std::size_t fraction_begin, std::size_t fraction_end, std::int64_t exponent) {
  std::int64_t lead = 0;
  std::size_t i = integer_begin;
  while (i < integer_end && text[i] == '0') ++i;
  if (i < integer_end) {
    lead = static_cast<std::int64_t>(integer_end - i) - 1;
  } else {
    std::size_t j = fraction_begin;
    while (j < fraction_end && text[j] == '0') ++j;
    if (j == fraction_end) return 0;
    // The first decimal place is the power -1, so one zero after the point, as in 0.05, gives -2.
    lead = -static_cast<std::int64_t>(j - fraction_begin) - 1;
  }
  return lead + exponent;
}

}  // namespace

// The index counts as the number of bytes read so far, so the column is the 1-based place of the
// byte just before it.
void JsonReader::fail_at_index(std::string_view message, std::size_t index) const {
  const auto [line, column] = line_column(text_, index);
  throw Failure{std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

void JsonReader::fail(std::string_view message) const { fail_at_index(message, pos_); }

void JsonReader::fail_at_next(std::string_view message) const {
  // Counts the unread byte as read so that the error names it: in "[1,x" the x is at offset 3 and
  // is reported as column 4. At the end of the text there is no such byte, and the index stays at
  // the size.
  fail_at_index(message, std::min(text_.size(), pos_ + 1));
}

// The slow path of peek_after_whitespace. Control bytes that are not JSON white space also land
// here and are returned as they are, for the caller to refuse.
std::optional<char> JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

void JsonReader::enter_container() {
  // The opening bracket is still unread here, so the error points at it. With a limit of 128 the
  // 129th open container fails.
  if (++depth_ > options_.depth_limit) fail_at_next("recursion limit exceeded");
}

void JsonReader::finish() {
  if (peek_after_whitespace()) fail_at_next("trailing characters");
}

void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) fail("EOF while parsing a value");
    // The byte is consumed before the comparison, so that fail reports the column of the byte that
    // differs.
    char c = text_[pos_++];
    if (c != expected) fail("expected ident");
  }
}

void JsonReader::parse_null() {
  ++pos_;
  parse_ident("ull");
}

bool JsonReader::parse_bool() {
  // Only 't' is tested: the caller has peeked 't' or 'f', and anything else would be read as
  // "false".
  if (text_[pos_++] == 't') {
    parse_ident("rue");
    return true;
  }
  parse_ident("alse");
  return false;
}

std::string JsonReader::parse_string() {
  std::string out;
  read_string(StringUse::build, &out);
  return out;
}

namespace {

// The bounds must match the branches of append_utf8, or the length measured for a string would
// differ from the one built.
std::size_t utf8_size(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// The bytes from `at` (just past a backslash) to the string's closing quote, the first quote
// after an even number of backslashes; to the end of the text when there is none.
std::size_t rest_of_string(std::string_view text, std::size_t at) {
  // The search starts one byte after `at` because the byte at `at` is the escaped one and may
  // itself be a quote.
  for (std::size_t quote = text.find('"', at + 1); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    // Backslashes pair up from the left, so an even count before the quote leaves it unescaped:
    // \\" closes the string, \" does not.
    if (backslashes % 2 == 0) return quote - at;
  }
  return text.size() - at;
}

}  // namespace

void JsonReader::check_utf8(std::size_t first, std::size_t end) const {
  // read_string has already moved past the closing quote, so the error is positioned there and not
  // at the bad byte.
  if (!is_valid_utf8(text_.substr(first, end - first))) fail("invalid unicode code point");
}

std::size_t JsonReader::read_escaped_string(StringUse use, std::string* out) {
  ++pos_;  // the opening quote
  const std::size_t first = pos_;
  std::size_t length = 0;
  bool raw_non_ascii = false;
  bool escaped = false;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t run = detail::plain_run_end(data, pos_, size, raw_non_ascii);
    if (use == StringUse::build) out->append(data + pos_, run - pos_);
    length += run - pos_;
    pos_ = run;
    if (pos_ == size) fail("EOF while parsing a string");
    char c = data[pos_++];
    if (c == '"') {
      // Escapes are ASCII and decode to whole characters, so the raw text is valid UTF-8
      // exactly when the decoded one is.
      if (raw_non_ascii && !is_valid_utf8(text_.substr(first, pos_ - 1 - first))) {
        fail("invalid unicode code point");
      }
      return length;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (use == StringUse::build && !escaped) {
      // The text is never longer than what is left of its escaped text: sized once, a long
      // string is not copied over and over as it grows, and holds no room to spare.
      escaped = true;
      out->reserve(out->size() + rest_of_string(text_, pos_));
    }
    if (pos_ == size) fail("EOF while parsing a string");
    char e = data[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ == size) fail("EOF while parsing a string");
            int h = hex_value(data[pos_++]);
            if (h < 0) fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = read_hex4();
        // A text nobody reads needs only its four hex digits: it is never turned into UTF-8.
        if (use == StringUse::pass) break;
        // Surrogates have no UTF-8 form of their own, so a trailing one may only follow a leading
        // one, which the next step reads together with it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= size || data[pos_] != '\\' || data[pos_ + 1] != 'u') {
            fail("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        length += utf8_size(cp);
        if (use == StringUse::build) append_utf8(*out, cp);
        break;
      }
      default: fail("invalid escape");
    }
    if (plain != 0) {
      ++length;
      if (use == StringUse::build) out->push_back(plain);
    }
  }
}

void JsonReader::parse_spaced_colon() {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing an object");
  // The byte is only peeked, so the error can name it as the next one.
  if (*c != ':') fail_at_next("expected `:`");
  ++pos_;
}

// Decodes the escape whose backslash is at `at` and returns the offset after it. There are no
// bounds or digit checks: the body must have passed read_string as build or measure, since pass
// lets lone surrogates through.
std::size_t JsonReader::decode_escape(std::string_view body, std::size_t at, char (&out)[4], std::size_t& size) {
  const auto hex4 = [&](std::size_t from) {
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_value(body[i]));
    return v;
  };
  const char e = body[at + 1];
  size = 1;
  switch (e) {
    case 'b': out[0] = '\b'; return at + 2;
    case 'f': out[0] = '\f'; return at + 2;
    case 'n': out[0] = '\n'; return at + 2;
    case 'r': out[0] = '\r'; return at + 2;
    case 't': out[0] = '\t'; return at + 2;
    case 'u': break;
    default: out[0] = e; return at + 2;  // '"', '\\' or '/'
  }
  std::uint32_t cp = hex4(at + 2);
  std::size_t next = at + 6;
  // The reader took this text, so a leading surrogate has its trailing one.
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(at + 8) - 0xDC00);
    next = at + 12;
  }
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    size = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    size = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    size = 4;
  }
  return next;
}

// Whole numbers that fit become 64-bit integers, unsigned unless there is a minus sign; the rest
// become doubles. The grammar is checked here by hand, and the conversion to a double only sees
// text that has passed it.
json JsonReader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) {
    ++pos_;
    if (pos_ == text_.size()) fail("EOF while parsing a value");
  }
  std::uint64_t significand = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros, so 01 is refused at the 1 instead of being read as 0 with
    // something after it.
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_at_next("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying whether the next digit still fits: 18446744073709551615 passes,
      // while a last digit of 6 sets the flag. From then on the significand wraps, which does no
      // harm because the flag sends the number to the double path.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    // Reached when a minus sign is not followed by a digit; the byte is stepped over so that the
    // error names it.
    ++pos_;
    fail("invalid number");
  }
  const std::size_t integer_end = pos_;
  std::size_t fraction_begin = pos_, fraction_end = pos_;
  bool is_float = overflow;
  bool negative_exponent = false;
  std::int64_t exponent = 0;  // saturated: only its sign and size matter past the range
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_at_next("invalid number");
    fraction_begin = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    fraction_end = pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative_exponent = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ == text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_at_next("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // Growth stops once the limit is reached, so the exponent stays below about 1.1e13 however
      // many digits follow, and the sum in magnitude cannot overflow.
      if (exponent < kSaturatedExponent) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (!is_float) {
    if (!negative) return json(significand);
    // An integer has no negative zero, so the sign would be lost; with library_numbers set, the
    // next branch returns the integer 0.
    if (significand == 0 && !options_.library_numbers) return json(-0.0);
    // The bound is 2^63, the size of the smallest int64. Negating in unsigned arithmetic avoids
    // signed overflow for exactly that value; numbers further below zero go on to become doubles.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return json(static_cast<std::int64_t>(0 - significand));
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    // Past a double's range on either side: its value decides which, not the exponent's sign.
    const std::size_t integer_begin = negative ? start + 1 : start;
    // Out-of-range numbers lie far from magnitude 0 on both sides, so the sign is enough: 1e400
    // gives 400 and fails, 1e-400 gives -400 and becomes a zero that keeps its sign.
    if (magnitude(text_, integer_begin, integer_end, fraction_begin, fraction_end, exponent) >= 0) {
      fail("number out of range");
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    fail("invalid number");
  }
  return json(value);
}

json JsonReader::parse_value() {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n': parse_null(); return json(nullptr);
    case 't':
    case 'f': return json(parse_bool());
    case '"': {
      json result = std::string();
      // Decodes straight into the value's own string, which saves moving a separate one in.
      read_string(StringUse::build, &result.get_ref<std::string&>());
      return result;
    }
    case '[': {
      json result = json::array();
      auto& items = result.get_ref<json::array_t&>();
      // Recurses once per nesting level; enter_container, called from read_items, keeps the depth
      // of the call stack within depth_limit.
      read_array([&] { items.push_back(parse_value()); });
      return result;
    }
    case '{': {
      json result = json::object();
      auto& members = result.get_ref<json::object_t&>();
      read_object([&](std::string key) {
        if (options_.unique_keys && members.find(key) != members.end()) throw Failure{"repeated key `" + key + "`"};
        // A repeated key takes the later value.
        json value = parse_value();
        members[std::move(key)] = std::move(value);
      });
      return result;
    }
    default:
      if (*c == '-' || is_digit(*c)) return parse_number();
      fail_at_next("expected value");
  }
}

void JsonReader::append_string(std::string& out) {
  const std::size_t start = pos_;
  const std::size_t length = read_string(StringUse::measure, nullptr);
  // Every escape stands for fewer bytes than it takes.
  if (length == pos_ - start - 2) {
    out.append(text_.substr(start, pos_ - start));
    return;
  }
  pos_ = start;
  std::string decoded;
  read_string(StringUse::build, &decoded);
  append_quoted(out, decoded);
}

void JsonReader::append_number(std::string& out) {
  // Going through the parsed value normalises the spelling: 1.50 is written as 1.5, and -0 as -0.0
  // unless library_numbers is set.
  const json n = parse_number();
  // The longest integers, the largest uint64 and the smallest int64 with its sign, take 20
  // characters, so to_chars cannot run out of room and its error code is not looked at.
  char buffer[24];
  char* end = buffer;
  if (n.is_number_unsigned()) {
    end = std::to_chars(buffer, buffer + sizeof buffer, n.get<std::uint64_t>()).ptr;
  } else if (n.is_number_integer()) {
    end = std::to_chars(buffer, buffer + sizeof buffer, n.get<std::int64_t>()).ptr;
  } else {
    out += n.dump();  // the library's own float text, as the dump writes it
    return;
  }
  out.append(buffer, end);
}

}  // namespace ondrel::core
