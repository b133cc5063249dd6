#pragma once
// From a tool id to its adapter, and the facts of all tools for the health reply.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "core/json.h"

namespace ondrel::cli {

using AdapterResult = std::expected<std::unique_ptr<CLIAdapter>, CLIError>;

// A fresh adapter for each of settings::kToolIds (exact bytes); any other id gives
// NotInstalled("Unknown CLI: " + id).
AdapterResult get_adapter(std::string_view cli);

// The tool id that belongs to an adapter name: "Claude Code" -> "claude", "Codex CLI" ->
// "codex", "Gemini CLI" -> "gemini", anything else -> "unknown".
std::string_view tool_id_of_name(std::string_view name);

// One health entry per tool, in the order Claude, Codex, Gemini (keys sorted): "accountInfo",
// "authenticated", "displayName", "id", "installed", "name", "needsUpgrade", "tokenInfo",
// "usageInfo". The tools are asked one after another, and only what the entry needs: nothing
// beyond is_installed for a tool that is not installed, no token, account or usage facts for
// one that is not signed in (except the account of a Codex signed in on the free plan).
// A check that could not run (ProbeNotRun, cli/error.h) gives false or none, as a tool that
// cannot tell; `shortage`, when given, then gets the first such reason. Never fails.
// A tool's checks are shared by every call that asks while they run (on any thread): it gets
// that run's entry (and shortage) instead of starting the tool's status commands again.
boost::asio::awaitable<json> check_all_clis(std::optional<std::string>* shortage = nullptr);

// The same over given adapters (tests); `free_plan` answers has_free_plan_token for the Codex
// adapter and is asked only for an installed, signed-out Codex.
struct ToolEntrySource {
  std::unique_ptr<CLIAdapter> adapter;
  std::function<bool()> free_plan;  // empty: never a free plan
};
boost::asio::awaitable<json> check_clis(std::vector<ToolEntrySource> tools,
                                        std::optional<std::string>* shortage = nullptr);

}  // namespace ondrel::cli
