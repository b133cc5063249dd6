#include "cli/node_manager/node_status.h"

#include <cstdint>
#include <limits>

#include "core/paths.h"
#include "core/text.h"

namespace ondrel::cli::node_manager {
namespace {

template <typename Json>
Json status_json(const NodeStatus& s) {
  Json out = Json::object();
  out["available"] = s.available;
  out["version"] = s.version ? Json(*s.version) : Json(nullptr);
  out["meets_minimum"] = s.meets_minimum;
  out["managed"] = s.managed;
  out["managed_path"] = s.managed_path ? Json(*s.managed_path) : Json(nullptr);
  return out;
}

// One version part: one or more ASCII digits, optionally after a single "+", at most 2^32-1.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

ordered_json to_ordered_json(const NodeStatus& status) { return status_json<ordered_json>(status); }

json to_json(const NodeStatus& status) { return status_json<json>(status); }

std::filesystem::path managed_node_dir() { return core::data_dir() / "node"; }

std::filesystem::path managed_node_binary() { return managed_node_dir() / "bin" / "node"; }

bool meets_minimum_version(std::string_view text) {
  std::string_view rest = core::trim_unicode_whitespace(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  std::optional<std::uint32_t> major;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    // The third part may end the text; the first two must be followed by a dot.
    if (dot == std::string_view::npos && i < 2) return false;
    auto value = parse_part(rest.substr(0, dot));
    if (!value) return false;
    if (i == 0) major = value;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return *major >= kMinimumMajor;
}

}  // namespace ondrel::cli::node_manager
