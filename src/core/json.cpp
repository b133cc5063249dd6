#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cpu_pool.h"
#include "core/text.h"

namespace ondrel::core {
namespace {

// Builds the value from the parser's events, as nlohmann's own parse does, and stops at the
// first event that breaks one of our rules. Every failure, the library's own included (a
// number too large for a double among them), ends as an error text; nothing is thrown.
template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(std::string_view text, bool reject_repeated_keys) : text_(text), reject_repeated_keys_(reject_repeated_keys) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  // Only binary formats have these; JSON text never does.
  bool binary(binary_t&) { return stop("binary value in JSON text"); }

  bool start_object(std::size_t) {
    if (!open(J::object())) return false;
    if (reject_repeated_keys_) keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) {
    if (reject_repeated_keys_ && !keys_.back().insert(key).second) return stop("repeated key `" + key + "`");
    member_ = &(*open_.back())[key];
    return true;
  }
  bool end_object() {
    if (reject_repeated_keys_) keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    // A number that does not fit a double is the library's "out_of_range" error; the text is
    // ours, as in the HTTP record reader, so no number of any length is quoted back.
    if (e.id == 406) return stop_at("number out of range", position);
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <problem>"
    std::string_view what = e.what();
    const auto colon = what.find(": ");
    return stop_at(colon == std::string_view::npos ? what : what.substr(colon + 2), position);
  }

  std::expected<J, std::string> take(bool parsed) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!parsed) return std::unexpected(std::string("invalid JSON"));
    return std::move(root_);
  }

 private:
  // Places a value where the parser is: the root, the next element, or the member of the key
  // just read. Returns where it went.
  template <typename V>
  J* place(V&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J& container = *open_.back();
    if (container.is_array()) {
      container.push_back(J(std::forward<V>(value)));
      return &container.back();
    }
    *member_ = J(std::forward<V>(value));
    return member_;
  }
  template <typename V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(J container) {
    if (open_.size() >= static_cast<std::size_t>(kJsonDepthLimit)) return stop("recursion limit exceeded");
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // `position` is the count of bytes read, the one that failed included.
  bool stop_at(std::string_view problem, std::size_t position) {
    auto [line, column] = line_column(text_, position == 0 ? 0 : position - 1);
    if (position > 0) column += 1;
    return stop(std::string(problem) + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  std::string_view text_;
  const bool reject_repeated_keys_;
  J root_;
  std::vector<J*> open_;  // the containers still open, innermost last
  J* member_ = nullptr;   // the member of the key read last
  // Keys seen so far in each object still open, innermost last (only when rejecting repeats).
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<std::string> error_;
};

// The length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8_length(const char* p, const char* end) {
  return utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
}

// The closing quote of the string whose text begins at `p` (after its opening quote): the
// first quote after an even number of backslashes. Null when the text ends first.
const char* closing_quote(const char* p, const char* end) {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  for (std::size_t quote = rest.find('"'); quote != std::string_view::npos; quote = rest.find('"', quote + 1)) {
    std::size_t backslashes = 0;
    while (backslashes < quote && rest[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return p + quote;
  }
  return nullptr;
}

// An array whose text is at least this long is parsed by several threads at once, each a run of
// about kParseRunBytes of its elements (an analysis's insights, tens of megabytes).
constexpr std::size_t kParallelParseBytes = 1 << 20;
constexpr std::size_t kParseRunBytes = 256 * 1024;

// The common case several times faster than the library's parser, which reads a string one
// character at a time: strings are taken in runs, numbers with from_chars. It builds the same
// value the library would, and gives up (none) wherever it is not certain to: any error, a
// number that does not fit its type exactly, nesting beyond the limit, a byte-order mark.
// The library then parses the text and has the last word, with its error text.
template <typename J>
class FastParser {
 public:
  // `split`: long arrays are parsed in runs by several threads (not inside a run, nor inside
  // an array too short to cut).
  explicit FastParser(std::string_view text, bool split = true)
      : p_(text.data()), end_(text.data() + text.size()), split_(split) {}

  std::optional<J> parse() {
    J root;
    skip_space();
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  using string_t = typename J::string_t;
  using array_t = typename J::array_t;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(J& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        out = string_t();
        return string(out.template get_ref<string_t&>());
      }
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case 'n': return literal("null", out, nullptr);
      default: return number(out);
    }
  }

  template <typename V>
  bool literal(std::string_view word, J& out, V v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = J(v);
    return true;
  }

  bool object(J& out, int depth) {
    if (depth >= kJsonDepthLimit) return false;
    ++p_;
    out = J::object();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    string_t key;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A repeated key: the later value replaces the earlier, as with the library.
      if (!value(out[key], depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(J& out, int depth) {
    if (depth >= kJsonDepthLimit) return false;
    if (split_ && static_cast<std::size_t>(end_ - p_) >= kParallelParseBytes) {
      if (auto parsed = array_in_runs(out, depth)) return *parsed;
      // Too short to cut. Nothing in it is cut either: each array nested in it would scan the
      // same text again, up to the depth limit times over.
      split_ = false;
      const bool parsed = array(out, depth);
      split_ = true;
      return parsed;
    }
    ++p_;
    out = J::array();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    return elements(out.template get_ref<array_t&>(), depth, /*bracketed=*/true);
  }

  // The array at `p_`, cut at its own commas into runs that are parsed at once; none when it
  // is too short to cut, false when it is not well-formed (the library then tells why). A
  // well-formed array is cut where its elements end, and runs that each parse as elements
  // joined by those commas are a well-formed array: the value is the one a serial parse gives.
  std::optional<bool> array_in_runs(J& out, int depth) {
    std::vector<const char*> starts{p_ + 1};
    const char* q = p_ + 1;
    const char* next_cut = q + kParseRunBytes;
    std::size_t nesting = 0;
    for (;; ++q) {
      if (q == end_) return false;
      const char c = *q;
      if (c == '"') {
        q = closing_quote(q + 1, end_);
        if (q == nullptr) return false;
      } else if (c == '[' || c == '{') {
        ++nesting;
      } else if (c == ']' || c == '}') {
        if (nesting == 0) break;
        --nesting;
      } else if (c == ',' && nesting == 0 && q >= next_cut) {
        starts.push_back(q + 1);
        next_cut = q + kParseRunBytes;
      }
    }
    if (*q != ']') return false;
    if (starts.size() < 2) return std::nullopt;
    std::vector<array_t> runs(starts.size());
    std::vector<char> parsed(starts.size(), 0);
    run_in_parallel(starts.size(), [&](std::size_t r) {
      const char* const run_end = r + 1 < starts.size() ? starts[r + 1] - 1 : q;  // at its comma
      FastParser run(std::string_view(starts[r], static_cast<std::size_t>(run_end - starts[r])), false);
      parsed[r] = run.elements(runs[r], depth, /*bracketed=*/false);
    });
    if (std::find(parsed.begin(), parsed.end(), 0) != parsed.end()) return false;
    std::size_t count = 0;
    for (const auto& run : runs) count += run.size();
    out = J::array();
    auto& elements = out.template get_ref<array_t&>();
    elements.reserve(count);
    for (auto& run : runs) std::move(run.begin(), run.end(), std::back_inserter(elements));
    p_ = q + 1;
    return true;
  }

  // Elements of an array at `depth`, joined by commas: up to and past its closing bracket
  // (`bracketed`), or to the end of the text (a run).
  bool elements(array_t& list, int depth, bool bracketed) {
    for (;;) {
      skip_space();
      list.emplace_back();
      if (!value(list.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return !bracketed;
      if (bracketed && *p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  static void append_utf8(string_t& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote; appends the unescaped text to `out`.
  bool string(string_t& out) {
    ++p_;
    // Sized once for the whole string, which is never longer than its escaped text: a long
    // string grown as it is read would be copied over and over.
    const char* const close = closing_quote(p_, end_);
    if (close == nullptr) return false;
    out.reserve(out.size() + static_cast<std::size_t>(close - p_));
    const char* run = p_;
    for (;;) {
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(J& out) {
    const char* start = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // Integers that do not fit, and floats out of range either way, are the library's to judge.
    if (integer && *start == '-') {
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || ptr != p_) return false;
      out = J(static_cast<typename J::number_integer_t>(v));
    } else if (integer) {
      std::uint64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || ptr != p_) return false;
      out = J(static_cast<typename J::number_unsigned_t>(v));
    } else {
      double v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return false;
      out = J(static_cast<typename J::number_float_t>(v));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  bool split_;
};

template <typename J>
std::expected<J, std::string> parse_impl(std::string_view text, bool reject_repeated_keys = false) {
  if (!reject_repeated_keys) {
    if (auto fast = FastParser<J>(text).parse()) return std::move(*fast);
  }
  Builder<J> builder(text, reject_repeated_keys);
  const bool parsed = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  return builder.take(parsed);
}

// An array of at least this many elements is written by several threads at once, each a run
// of its elements (an analysis's insights, tens of megabytes).
constexpr std::size_t kParallelElements = 4096;
constexpr std::size_t kElementsPerRun = 1024;

// The runs of the long arrays of one dump, counted by the first pass and written by the second
// straight into their place: for each array, the length of the text of each of its runs of
// kElementsPerRun elements.
using Runs = std::unordered_map<const void*, std::vector<std::size_t>>;

// Writes into memory already taken, at a cursor; a run's place in the text.
class SpanOut {
 public:
  explicit SpanOut(char* begin) : begin_(begin), at_(begin) {}
  std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }
  void resize(std::size_t n) { at_ = begin_ + n; }  // only ever back to a mark
  SpanOut& operator+=(char c) {
    *at_++ = c;
    return *this;
  }
  SpanOut& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(at_, p, n);
    at_ += n;
  }
  void append(std::size_t n, char c) {
    std::memset(at_, c, n);
    at_ += n;
  }

 private:
  char* begin_;
  char* at_;
};

// Counts what a dump would write, without writing it.
class Counter {
 public:
  std::size_t size() const { return size_; }
  void resize(std::size_t n) { size_ = n; }
  Counter& operator+=(char) {
    ++size_;
    return *this;
  }
  Counter& operator+=(std::string_view s) {
    size_ += s.size();
    return *this;
  }
  void append(const char* begin, const char* end) { size_ += static_cast<std::size_t>(end - begin); }
  void append(const char*, std::size_t n) { size_ += n; }
  void append(std::size_t n, char) { size_ += n; }

 private:
  std::size_t size_ = 0;
};

// The library's dump (white space, key order, escapes, numbers) several times faster: strings
// are copied in runs instead of one character at a time. A string that is not well-formed
// UTF-8, a floating-point number and the kinds JSON text never holds are written by the
// library itself, so their text is the library's own. With `runs`, long arrays are counted
// (Out = Counter) and then written (Out = std::string) by several threads; a run's own
// writer has none, so that nothing under it is split again.
template <typename J, typename Out>
class Writer {
 public:
  Writer(Out& out, int indent, Runs* runs = nullptr) : out_(out), indent_(indent), runs_(runs) {}

  // Run `r` of kElementsPerRun elements of a long array (public for the writers of runs, which
  // write into another kind of output).
  void run(const typename J::array_t& list, std::size_t r, int level) {
    elements(list, r * kElementsPerRun, std::min(list.size(), (r + 1) * kElementsPerRun), level);
  }

  void value(const J& v, int level) {
    switch (v.type()) {
      case J::value_t::object: {
        const auto& members = v.template get_ref<const typename J::object_t&>();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out_ += ',';
          first = false;
          line(level + 1);
          string(key);
          out_ += indent_ >= 0 ? "\": " : "\":";
          value(member, level + 1);
        }
        line(level);
        out_ += '}';
        return;
      }
      case J::value_t::array: {
        const auto& elements = v.template get_ref<const typename J::array_t&>();
        if (elements.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        if (runs_ == nullptr || elements.size() < kParallelElements || !in_runs(elements, level)) {
          this->elements(elements, 0, elements.size(), level);
        }
        line(level);
        out_ += ']';
        return;
      }
      case J::value_t::string:
        string(v.template get_ref<const typename J::string_t&>());
        out_ += '"';
        return;
      case J::value_t::null: out_ += "null"; return;
      case J::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
      case J::value_t::number_integer: integer(v.template get<typename J::number_integer_t>()); return;
      case J::value_t::number_unsigned: integer(v.template get<typename J::number_unsigned_t>()); return;
      default: out_ += v.dump(indent_, ' ', false, J::error_handler_t::replace); return;
    }
  }

 private:
  void line(int level) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_), ' ');
  }

  template <typename I>
  void integer(I n) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, end);
  }

  // The opening quote and the escaped text, without the closing quote (a key's is written
  // with its colon).
  void string(const std::string& text) {
    const std::size_t mark = out_.size();
    out_ += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    while (p != end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
        ++p;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_length(p, end);
        if (n == 0) {
          // Not well-formed: the library replaces what it must, its own way.
          out_.resize(mark);
          std::string whole = J(text).dump(-1, ' ', false, J::error_handler_t::replace);
          whole.pop_back();
          out_ += whole;
          return;
        }
        p += n;
        continue;
      }
      out_.append(run, p);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, sizeof escape);
        }
      }
      run = ++p;
    }
    out_.append(run, end);
  }

  // Elements [begin, end) of an array with what goes before each.
  void elements(const typename J::array_t& list, std::size_t begin, std::size_t end, int level) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i != 0) out_ += ',';
      line(level + 1);
      value(list[i], level + 1);
    }
  }

  // The elements of a long array, by several threads; false when this pass cannot.
  bool in_runs(const typename J::array_t& list, int level) {
    if constexpr (std::is_same_v<Out, Counter>) {
      std::vector<std::size_t>& sizes = (*runs_)[&list];
      sizes.assign((list.size() + kElementsPerRun - 1) / kElementsPerRun, 0);
      run_in_parallel(sizes.size(), [&](std::size_t r) {
        Counter counter;
        Writer<J, Counter>(counter, indent_).run(list, r, level);
        sizes[r] = counter.size();
      });
      out_.append(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), ' ');
      return true;
    } else if constexpr (std::is_same_v<Out, std::string>) {
      auto found = runs_->find(&list);
      if (found == runs_->end()) return false;
      const std::vector<std::size_t>& sizes = found->second;
      std::vector<std::size_t> offsets(sizes.size());
      std::exclusive_scan(sizes.begin(), sizes.end(), offsets.begin(), out_.size());
      const std::size_t end = offsets.back() + sizes.back();
      // The room was taken after counting: the runs are written where they belong.
      out_.resize_and_overwrite(end, [&](char* text, std::size_t) {
        run_in_parallel(sizes.size(), [&](std::size_t r) {
          SpanOut span(text + offsets[r]);
          Writer<J, SpanOut>(span, indent_).run(list, r, level);
        });
        return end;
      });
      return true;
    } else {
      return false;
    }
  }

  Out& out_;
  const int indent_;
  Runs* const runs_;
};

template <typename J>
void append_dump_impl(std::string& out, const J& value, int indent, int level) {
  // Counted first, so that the text is written into memory taken once: a long one grown as
  // it is written would be copied and its pages touched again at each doubling.
  Runs runs;
  Counter counter;
  Writer<J, Counter>(counter, indent, &runs).value(value, level);
  out.reserve(out.size() + counter.size());
  Writer<J, std::string>(out, indent, &runs).value(value, level);
}

}  // namespace

void append_dump(std::string& out, const json& value, int indent, int level) {
  append_dump_impl(out, value, indent, level);
}

std::string dump(const json& value, int indent, int level) {
  std::string out;
  append_dump_impl(out, value, indent, level);
  return out;
}

std::string dump(const ordered_json& value, int indent, int level) {
  std::string out;
  append_dump_impl(out, value, indent, level);
  return out;
}

std::size_t dump_size(const json& value) {
  Runs runs;
  Counter counter;
  Writer<json, Counter>(counter, -1, &runs).value(value, 0);
  return counter.size();
}

std::expected<json, std::string> parse_json(std::string_view text) { return parse_impl<json>(text); }

std::expected<ordered_json, std::string> parse_ordered_json(std::string_view text) {
  return parse_impl<ordered_json>(text);
}

std::expected<json, std::string> parse_json_unique_keys(std::string_view text) {
  return parse_impl<json>(text, true);
}

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const json::object_t&>();
  auto it = object.find(key);
  if (it == object.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

const std::string* text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

const json::array_t* list_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_array() ? &m->get_ref<const json::array_t&>() : nullptr;
}

const json* object_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_object() ? m : nullptr;
}

std::optional<double> number_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<std::uint64_t> unsigned_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}

std::optional<bool> bool_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string_view text_or(const json& value, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(value, key);
  return text ? std::string_view(*text) : fallback;
}

double number_or(const json& value, std::string_view key, double fallback) {
  return number_member(value, key).value_or(fallback);
}

bool is_true(const json& value, std::string_view key) { return bool_member(value, key).value_or(false); }

}  // namespace ondrel::core
