#pragma once
// Which Node.js the tools run with: the private copy under ~/.ondrel/node when it is recent
// enough, else the machine's own. Nothing here fails: a problem folds into an absent value or
// false. The `--version` probes are awaited, so they never hold a runtime worker; the file
// lookups around them are synchronous.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/node_manager/node_config.h"
#include "core/json.h"

namespace ondrel::cli::node_manager {

// The lowest accepted major version; minor and patch are not compared.
inline constexpr unsigned long kMinimumMajor = 22;

// What the status check found. Invariants: `managed` implies `available`, `meets_minimum` and
// both optional fields present; otherwise `managed_path` is absent and `available` equals
// `meets_minimum`; no `version` means all three flags false.
struct NodeStatus {
  bool available = false;              // a Node.js meeting the minimum was found
  std::optional<std::string> version;  // as printed by it, trimmed (e.g. "v22.14.0")
  bool meets_minimum = false;          // `version` passes meets_minimum_version
  bool managed = false;                // the reported Node.js is the private copy
  std::optional<std::string> managed_path;  // the private folder, only when `managed`

  bool operator==(const NodeStatus&) const = default;
};

// The typed reply of GET /node/status: every key in declaration order, absent values as null.
ordered_json to_ordered_json(const NodeStatus& status);

// The same keys as a generic object (sorted), for replies that nest the status.
json to_json(const NodeStatus& status);

// ~/.ondrel/node (HOME unset or not UTF-8: /tmp/.ondrel/node). Touches no file.
std::filesystem::path managed_node_dir();

// <managed_node_dir()>/bin/node
std::filesystem::path managed_node_binary();

// The minimum-version rule: trim white space, drop a leading run of lower-case "v", then at
// least three "."-separated parts of which the first three are unsigned 32-bit decimals
// (digits with one optional "+"); true when the first is at least kMinimumMajor.
bool meets_minimum_version(std::string_view text);

// The trimmed standard output of `<path> --version` (decoded as UTF-8, invalid bytes replaced),
// or none when it cannot be started or does not exit with status 0. No time limit.
boost::asio::awaitable<std::optional<std::string>> get_node_version(std::filesystem::path path);

// The private copy when its version meets the minimum, else the machine's Node.js found
// through `config`'s program lookup. Runs at most two `--version` children, one after the other.
boost::asio::awaitable<NodeStatus> check_status(NodeConfig config = {});

}  // namespace ondrel::cli::node_manager
