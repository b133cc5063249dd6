#pragma once
// Whether an analysis run may ask Gemini for its sandbox ("--sandbox"). On macOS the tool
// sandboxes with a command the system always has. On Linux it needs docker or podman, and
// without either it refuses the run (exit 44), so the flag is passed only when the tool can
// honour it. The flag also overrides the user's own GEMINI_SANDBOX (the tool then insists on
// docker or podman); when that variable is set the tool follows it without our flag, so the
// flag is passed then only where it means the same ("1" or "true").

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::cli::gemini {

// `gemini_sandbox`: the agent's GEMINI_SANDBOX (absent when unset); `search_path`: the PATH
// value the tool runs with. Without the variable (or with it empty or blank): true when
// docker or podman is an executable file in an absolute entry of `search_path`. With it: true
// for "1" and "true" (case and surrounding blanks ignored), false for anything else.
bool sandbox_flag_honoured(const std::optional<std::string>& gemini_sandbox, std::string_view search_path);

// The same for this agent: its GEMINI_SANDBOX, and the PATH the tool runs with unless
// `search_path` names another.
bool sandbox_flag_honoured_here(const std::optional<std::string>& search_path);

}  // namespace ondrel::cli::gemini
