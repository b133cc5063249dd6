#include "prompt/design_data.h"

namespace ondrel::prompt {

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

std::string_view text_or(const json& value, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(value, key);
  return text ? std::string_view(*text) : fallback;
}

double number_or(const json& value, std::string_view key, double fallback) {
  const json* m = member(value, key);
  if (!m) return fallback;
  switch (m->type()) {
    case json::value_t::number_float:
      return m->get<double>();
    case json::value_t::number_integer:
      return static_cast<double>(m->get<std::int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(m->get<std::uint64_t>());
    default:
      return fallback;
  }
}

bool is_true(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

Point bounds_origin(const json& node) {
  const json* bounds = object_member(node, "bounds");
  if (!bounds) return {};
  return {number_or(*bounds, "x", 0), number_or(*bounds, "y", 0)};
}

FrameNameMap build_frame_name_map(const json::array_t* frames) {
  FrameNameMap names;
  if (!frames) return names;
  for (const json& frame : *frames) {
    const std::string* id = text_member(frame, "id");
    const std::string* name = text_member(frame, "name");
    if (id && name) names.insert_or_assign(*id, *name);
  }
  return names;
}

}  // namespace ondrel::prompt
