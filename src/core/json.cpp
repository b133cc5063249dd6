#include "core/json.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace ondrel::core {
namespace {

struct RepeatedKey {
  std::string key;
};

template <typename J>
std::expected<J, std::string> parse_impl(std::string_view text, bool reject_repeated_keys = false) {
  std::size_t depth_error_at = std::string::npos;
  std::size_t depth = 0;
  // Keys seen so far in each object still open, innermost last.
  std::vector<std::unordered_set<std::string>> open_objects;
  // Track nesting ourselves: the callback's depth counts containers opened so far.
  typename J::parser_callback_t cb = [&](int d, nlohmann::json::parse_event_t event, J& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      depth = static_cast<std::size_t>(d) + 1;
      if (depth > static_cast<std::size_t>(kJsonDepthLimit)) throw std::length_error("depth");
    }
    if (reject_repeated_keys) {
      if (event == nlohmann::json::parse_event_t::object_start) {
        open_objects.emplace_back();
      } else if (event == nlohmann::json::parse_event_t::object_end) {
        open_objects.pop_back();
      } else if (event == nlohmann::json::parse_event_t::key) {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw RepeatedKey{key};
      }
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto pos = what.find(": ");
    std::string problem = pos == std::string::npos ? what : what.substr(pos + 2);
    auto [line, col] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
    if (e.byte > 0) col += 1;
    return std::unexpected(problem + " at line " + std::to_string(line) + " column " + std::to_string(col));
  } catch (const std::length_error&) {
    (void)depth_error_at;
    return std::unexpected(std::string("recursion limit exceeded"));
  } catch (const RepeatedKey& e) {
    return std::unexpected("repeated key `" + e.key + "`");
  }
}

}  // namespace

std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dump(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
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
