#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/detail/json_text.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace ondrel::core {
namespace {

// Builds the value from the parser's events, as nlohmann's own parse does, and stops at the
// first event that breaks one of our rules. Every failure, the library's own included (a
// number too large for a double among them), ends as an error text; nothing is thrown.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Builder(std::string_view text, bool reject_repeated_keys, int depth_limit)
      : text_(text), reject_repeated_keys_(reject_repeated_keys), depth_limit_(depth_limit) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  // Only binary formats have these; JSON text never does.
  bool binary(binary_t&) { return stop("binary value in JSON text"); }

  bool start_object(std::size_t) {
    if (!open(json::object())) return false;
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
  bool start_array(std::size_t) { return open(json::array()); }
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

  std::expected<json, std::string> take(bool parsed) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!parsed) return std::unexpected(std::string("invalid JSON"));
    return std::move(root_);
  }

 private:
  // Places a value where the parser is: the root, the next element, or the member of the key
  // just read. Returns where it went.
  template <typename V>
  json* place(V&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(value));
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(json(std::forward<V>(value)));
      return &container.back();
    }
    *member_ = json(std::forward<V>(value));
    return member_;
  }
  template <typename V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= static_cast<std::size_t>(depth_limit_)) return stop("recursion limit exceeded");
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
  const int depth_limit_;
  json root_;
  std::vector<json*> open_;  // the containers still open, innermost last
  json* member_ = nullptr;   // the member of the key read last
  // Keys seen so far in each object still open, innermost last (only when rejecting repeats).
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<std::string> error_;
};

// The project's reader builds the value; the library reads a text only where the reader
// refused it, for the error text (or, outside input only, for what the library accepts and
// the reader does not: a byte-order mark, a NUL byte ending the text). The agent's own files
// are one JSON value exactly: what the library would take besides is refused with the
// reader's own text.
std::expected<json, std::string> parse_impl(std::string_view text, bool own_file = false,
                                            int depth_limit = kJsonDepthLimit) {
  JsonReader reader(text, JsonReader::Options{.library_numbers = true, .unique_keys = own_file, .depth_limit = depth_limit});
  std::string refusal;
  try {
    json value = reader.parse_value();
    reader.finish();
    return value;
  } catch (const JsonReader::Failure& failure) {
    refusal = failure.message;
  }
  Builder builder(text, own_file, depth_limit);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  auto taken = builder.take(parsed);
  if (taken && own_file) return std::unexpected(std::move(refusal));
  return taken;
}

// Counts what a dump would write, without writing it.
class Counter {
 public:
  std::size_t size() const { return size_; }
  void resize(std::size_t n) { size_ = n; }  // only ever back to a mark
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
// library itself, so their text is the library's own. Out is the text (std::string) or a
// Counter.
template <typename J, typename Out>
class Writer {
 public:
  Writer(Out& out, int indent) : out_(out), indent_(indent) {}

  // `text` as a string value: quoted and escaped.
  void quoted(std::string_view text) {
    string(text);
    out_ += '"';
  }

  void value(const J& v, int level) {
    switch (v.type()) {
      case J::value_t::object:
        container('{', '}', v.template get_ref<const typename J::object_t&>(), level, [&](const auto& member) {
          string(member.first);
          out_ += indent_ >= 0 ? "\": " : "\":";
          value(member.second, level + 1);
        });
        return;
      case J::value_t::array:
        container('[', ']', v.template get_ref<const typename J::array_t&>(), level,
                  [&](const J& element) { value(element, level + 1); });
        return;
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
  // `open`, each element on a line of its own one level deeper (`write` writes it), `close`;
  // only the two brackets when there is none.
  template <typename Elements, typename Write>
  void container(char open, char close, const Elements& elements, int level, Write write) {
    out_ += open;
    bool first = true;
    for (const auto& element : elements) {
      if (!first) out_ += ',';
      first = false;
      line(level + 1);
      write(element);
    }
    if (!first) line(level);
    out_ += close;
  }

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
  void string(std::string_view text) {
    const std::size_t mark = out_.size();
    out_ += '"';
    const char* const data = text.data();
    const std::size_t size = text.size();
    bool non_ascii = false;
    std::size_t run = 0;
    for (;;) {
      const std::size_t at = detail::plain_run_end(data, run, size, non_ascii);
      out_.append(data + run, at - run);
      if (at == size) break;
      const auto c = static_cast<unsigned char>(data[at]);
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
      run = at + 1;
    }
    if (non_ascii && !is_valid_utf8(text)) {
      // Not well-formed: the library replaces what it must, its own way.
      out_.resize(mark);
      std::string whole = J(typename J::string_t(text)).dump(-1, ' ', false, J::error_handler_t::replace);
      whole.pop_back();
      out_ += whole;
    }
  }

  Out& out_;
  const int indent_;
};

template <typename J>
void append_dump_impl(std::string& out, const J& value, int indent, int level) {
  // Counted first, so that the text is written into memory taken once: a long one grown as
  // it is written would be copied and its pages touched again at each doubling.
  Counter counter;
  Writer<J, Counter>(counter, indent).value(value, level);
  out.reserve(out.size() + counter.size());
  Writer<J, std::string>(out, indent).value(value, level);
}

}  // namespace

void append_dump(std::string& out, const json& value, int indent, int level) {
  append_dump_impl(out, value, indent, level);
}

void append_quoted(std::string& out, std::string_view text) { Writer<json, std::string>(out, -1).quoted(text); }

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
  Counter counter;
  Writer<json, Counter>(counter, -1).value(value, 0);
  return counter.size();
}

std::expected<json, std::string> parse_json(std::string_view text) { return parse_impl(text); }

std::expected<json, std::string> parse_tool_answer(std::string_view text) {
  return parse_impl(text, false, kToolAnswerDepthLimit);
}

std::expected<json, std::string> parse_json_unique_keys(std::string_view text) { return parse_impl(text, true); }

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
