/*
 * Finds out which Node.js is usable by running candidates with --version and comparing the major
 * number with the minimum. check_status asks the managed copy first and falls back to the
 * configured lookup, while ensure_node in install.cpp asks in the opposite order. A candidate that
 * cannot be run or exits with a failure yields no version. The resulting status is turned into
 * JSON by one template shared by both JSON types.
 */
#include "cli/node_manager/node_status.h"

#include <cstdint>
#include <limits>

#include <system_error>

#include "cli/common/discovery.h"
#include "core/paths.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::node_manager {
namespace {

template <typename Json>
Json status_json(const NodeStatus& s) {
  Json out = Json::object();
  out["available"] = s.available;
  // An absent version is written as null, so the key is present in either case.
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
    // Checking after each digit keeps the sum from overflowing: value is at most 4294967295 before
    // the next step, and ten times that plus 9 fits easily in 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

ordered_json to_ordered_json(const NodeStatus& status) { return status_json<ordered_json>(status); }

json to_json(const NodeStatus& status) { return status_json<json>(status); }

std::filesystem::path managed_node_dir() { return core::data_dir() / "node"; }

std::filesystem::path managed_node_binary() { return managed_node_dir() / "bin" / "node"; }

// Takes the text as the tool prints it: "v22.14.0" loses its v and splits into 22, 14 and 0.
// "22.14" fails for want of a second dot, and "22.14.0-rc1" fails because its third part is not
// all digits.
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

boost::asio::awaitable<std::optional<std::string>> get_node_version(std::filesystem::path path) {
  process::ProcessOptions options;
  options.program = path.string();
  options.args = {"--version"};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::null;
  options.kill_on_drop = false;
  // No time limit applies, so the caller waits for as long as the program runs.
  auto out = co_await process::run_process(std::move(options), core::Deadline::max());
  if (!out || !out->status.success()) co_return std::nullopt;
  const std::string text = core::utf8_lossy(out->stdout_bytes);
  co_return std::string(core::trim_unicode_whitespace(text));
}

boost::asio::awaitable<NodeStatus> check_status(NodeConfig config) {
  const std::filesystem::path managed_binary = managed_node_binary();
  std::error_code ec;
  if (std::filesystem::exists(managed_binary, ec)) {
    auto version = co_await get_node_version(managed_binary);
    if (version && meets_minimum_version(*version)) {
      co_return NodeStatus{true, std::move(version), true, true, core::utf8_lossy(managed_node_dir().string())};
    }
  }
  auto found = find_program(config, "node");
  if (!found) co_return NodeStatus{};
  auto version = co_await get_node_version(*found);
  if (!version) co_return NodeStatus{};
  // Worked out before version is moved from below. A Node.js that is too old is reported as not
  // available, yet its version is still shown.
  const bool meets = meets_minimum_version(*version);
  co_return NodeStatus{meets, std::move(version), meets, false, std::nullopt};
}

}  // namespace ondrel::cli::node_manager
