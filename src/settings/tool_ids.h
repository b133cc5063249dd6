#pragma once
// The ids of the AI tools the agent drives: what `active_cli` may hold, what the setup routes
// accept and what the registry makes adapters for. Compared exactly.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace ondrel::settings {

namespace tool_id {
inline constexpr std::string_view claude = "claude";
inline constexpr std::string_view codex = "codex";
inline constexpr std::string_view gemini = "gemini";
}  // namespace tool_id

inline constexpr std::array<std::string_view, 3> kToolIds = {tool_id::claude, tool_id::codex, tool_id::gemini};

constexpr bool is_tool_id(std::string_view id) { return std::ranges::find(kToolIds, id) != kToolIds.end(); }

// "claude, codex, gemini": the ids for a refusal that lists them.
inline std::string tool_id_list() {
  std::string list;
  for (const std::string_view id : kToolIds) list.append(list.empty() ? "" : ", ").append(id);
  return list;
}

}  // namespace ondrel::settings
