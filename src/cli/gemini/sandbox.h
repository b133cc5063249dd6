#pragma once
// Whether an analysis run may ask Gemini for its sandbox ("--sandbox"). On macOS the tool
// sandboxes with a command the system always has. On Linux it runs in a container of docker
// or podman: without either it refuses the run (exit 44), and with an engine that does not
// answer (stopped, or unreachable) the run fails when the sandbox starts, so the flag is
// passed only where the engine answers. The flag also overrides the user's own
// GEMINI_SANDBOX (the tool then insists on docker or podman); when that variable is set the
// tool follows it without our flag, so the flag is passed then only where it means the same
// ("1" or "true").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ondrel::cli::gemini {

// How long `<engine> info` may take to answer, and how long its answer is kept.
inline constexpr std::chrono::milliseconds kSandboxProbeLimit{5000};
inline constexpr std::chrono::milliseconds kSandboxAnswerLifetime{5 * 60 * 1000};

struct SandboxOptions {
  // Where the engine is looked for; unset: the PATH the tool runs with.
  std::optional<std::string> search_path;
  std::chrono::milliseconds probe_limit = kSandboxProbeLimit;
  std::chrono::milliseconds answer_lifetime = kSandboxAnswerLifetime;
};

// `gemini_sandbox`: the agent's GEMINI_SANDBOX (absent when unset); `search_path`: the PATH
// value the tool runs with. Without the variable (or with it empty or blank): true when
// docker or podman is an executable file in an absolute entry of `search_path`. With it: true
// for "1" and "true" (case and surrounding blanks ignored), false for anything else.
bool sandbox_flag_honoured(const std::optional<std::string>& gemini_sandbox, std::string_view search_path);

// The decision for this agent's analyses: with its GEMINI_SANDBOX set, as
// sandbox_flag_honoured; otherwise true only when the engine the tool would pick (docker,
// else podman) answers "info" within the probe limit. The answer is kept per engine for the
// answer lifetime, so only the first analysis of each lifetime waits on the check; each time
// it turns to no, the log says why (WARN), once.
boost::asio::awaitable<bool> sandbox_flag_for_analysis(SandboxOptions options);

}  // namespace ondrel::cli::gemini
