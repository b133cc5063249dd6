/*
 * Ties the id of each AI tool to its package name and to the functions that sign it in, sign it
 * out and create its adapter. Callers walk the whole table or look up one row by id, then call
 * through that row, so the choice between tools is made in one place. Small wrappers give
 * functions of differing shape the signature their column needs.
 */
#include "cli/tools.h"

#include <algorithm>
#include <array>

#include "cli/claude/claude_adapter.h"
#include "cli/codex/codex_adapter.h"
#include "cli/gemini/gemini_adapter.h"
#include "cli/setup/login_cli.h"
#include "settings/tool_ids.h"

namespace ondrel::cli {
namespace {

namespace asio = boost::asio;
namespace tool_id = settings::tool_id;

// Returns the base type, so that every instantiation fits the same column.
template <typename Adapter>
std::unique_ptr<CLIAdapter> make() {
  return std::make_unique<Adapter>();
}

// The defaults of the flows' last parameters are not part of their type.
asio::awaitable<void> sign_in_claude(setup::SetupStore s, std::string t, std::string p, setup::SetupConfig c) {
  // Not a coroutine itself: it passes on the flow's own awaitable, whose by-value parameters keep
  // the arguments alive.
  return setup::login_claude(std::move(s), std::move(t), std::move(p), std::move(c));
}
asio::awaitable<void> sign_in_codex(setup::SetupStore s, std::string t, std::string p, setup::SetupConfig c) {
  return setup::login_codex(std::move(s), std::move(t), std::move(p), std::move(c));
}
asio::awaitable<void> sign_in_gemini(setup::SetupStore s, std::string t, std::string p, setup::SetupConfig c) {
  return setup::login_gemini(std::move(s), std::move(t), std::move(p), std::move(c));
}
// Takes a config only to match the column; the Gemini sign-out uses none.
asio::awaitable<setup::LogoutOutcome> sign_out_gemini(setup::SetupConfig) { return setup::logout_gemini(); }
bool codex_on_free_plan() { return codex::CodexAdapter().has_free_plan_token(); }

const std::array<ToolRow, 3> kRows{{
    {tool_id::claude, "@anthropic-ai/claude-code", sign_in_claude, setup::logout_claude, make<claude::ClaudeAdapter>,
     nullptr},
    {tool_id::codex, "@openai/codex", sign_in_codex, setup::logout_codex, make<codex::CodexAdapter>,
     codex_on_free_plan},
    {tool_id::gemini, "@google/gemini-cli", sign_in_gemini, sign_out_gemini, make<gemini::GeminiAdapter>, nullptr},
}};

// Compares only the counts; that the ids match is up to whoever edits the rows.
static_assert(std::size(settings::kToolIds) == std::tuple_size_v<decltype(kRows)>, "a row for each tool id");

}  // namespace

std::span<const ToolRow> tool_rows() { return kRows; }

const ToolRow* find_tool(std::string_view id) {
  const auto row = std::ranges::find(kRows, id, &ToolRow::id);
  // Points into the constant table, so the caller never owns or frees it; null for an unknown id.
  return row == kRows.end() ? nullptr : &*row;
}

}  // namespace ondrel::cli
