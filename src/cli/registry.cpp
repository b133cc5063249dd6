#include "cli/registry.h"

#include "cli/claude/claude_adapter.h"
#include "cli/codex/codex_adapter.h"
#include "cli/gemini/gemini_adapter.h"
#include "settings/tool_ids.h"

namespace ondrel::cli {
namespace asio = boost::asio;

namespace tool_id = settings::tool_id;

AdapterResult make_adapter(std::string_view cli) {
  if (cli == tool_id::claude) return std::make_unique<claude::ClaudeAdapter>();
  if (cli == tool_id::gemini) return std::make_unique<gemini::GeminiAdapter>();
  if (cli == tool_id::codex) return std::make_unique<codex::CodexAdapter>();
  return std::unexpected(CLIError::not_installed("Unknown CLI: " + std::string(cli)));
}

asio::awaitable<AdapterResult> get_adapter(std::string cli) { co_return make_adapter(cli); }

std::string_view tool_id_of_name(std::string_view name) {
  if (name == "Claude Code") return tool_id::claude;
  if (name == "Codex CLI") return tool_id::codex;
  if (name == "Gemini CLI") return tool_id::gemini;
  return "unknown";
}

namespace {

json optional_value(std::optional<json> value) { return value ? std::move(*value) : json(nullptr); }

void note_shortage(std::optional<std::string>* shortage, const ProbeNotRun& failure) {
  if (shortage && !*shortage) *shortage = failure.what();
}

// `op`'s answer, or `unknown` when it could not be found out.
template <typename T>
asio::awaitable<T> or_unknown(asio::awaitable<T> op, T unknown, std::optional<std::string>* shortage) {
  try {
    co_return co_await std::move(op);
  } catch (const ProbeNotRun& failure) {
    note_shortage(shortage, failure);
  }
  co_return unknown;
}

bool free_plan_or_not(const ToolEntrySource& tool, std::optional<std::string>* shortage) {
  if (!tool.free_plan) return false;
  try {
    return tool.free_plan();
  } catch (const ProbeNotRun& failure) {
    note_shortage(shortage, failure);
  }
  return false;
}

asio::awaitable<json> tool_entry(const ToolEntrySource& tool, std::optional<std::string>* shortage) {
  const CLIAdapter& adapter = *tool.adapter;
  const bool installed = adapter.is_installed();
  const bool authenticated = installed ? co_await or_unknown(adapter.is_authenticated(), false, shortage) : false;
  const std::string name = adapter.name();
  const std::string_view id = tool_id_of_name(name);
  const bool needs_upgrade = id == tool_id::codex && installed && !authenticated && free_plan_or_not(tool, shortage);

  const std::optional<json> none;
  json token = nullptr, account = nullptr, usage = nullptr;
  if (installed && authenticated) token = optional_value(co_await or_unknown(adapter.token_info(), none, shortage));
  if (installed && (authenticated || needs_upgrade)) {
    auto info = co_await or_unknown(adapter.account_info(), std::optional<std::string>(), shortage);
    if (info) account = std::move(*info);
  }
  if (installed && authenticated) usage = optional_value(co_await or_unknown(adapter.usage_info(), none, shortage));

  co_return json{{"accountInfo", std::move(account)}, {"authenticated", authenticated},
                 {"displayName", adapter.display_name()}, {"id", std::string(id)},
                 {"installed", installed},            {"name", name},
                 {"needsUpgrade", needs_upgrade},       {"tokenInfo", std::move(token)},
                 {"usageInfo", std::move(usage)}};
}

}  // namespace

asio::awaitable<json> check_clis(std::vector<ToolEntrySource> tools, std::optional<std::string>* shortage) {
  json entries = json::array();
  for (const auto& tool : tools) entries.push_back(co_await tool_entry(tool, shortage));
  co_return entries;
}

asio::awaitable<json> check_all_clis(std::optional<std::string>* shortage) {
  std::vector<ToolEntrySource> tools;
  tools.push_back(ToolEntrySource{std::make_unique<claude::ClaudeAdapter>(), {}});
  tools.push_back(ToolEntrySource{std::make_unique<codex::CodexAdapter>(),
                                  [] { return codex::CodexAdapter().has_free_plan_token(); }});
  tools.push_back(ToolEntrySource{std::make_unique<gemini::GeminiAdapter>(), {}});
  co_return co_await check_clis(std::move(tools), shortage);
}

}  // namespace ondrel::cli
