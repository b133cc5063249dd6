#pragma once
// The outcome values of every tool run: the answer and the failure.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondrel::cli {

// One successful tool run.
struct CLIResult {
  std::string response;                   // the answer text
  std::optional<std::string> session_id;  // the tool's session or thread id, for a later resumed chat
  std::optional<std::string> model;       // the model name the tool reported

  friend bool operator==(const CLIResult&, const CLIResult&) = default;
};

// What a failed run of a tool left behind for the log: how it ended and the end of its
// standard error. Never shown to the plugin.
struct RunTrace {
  std::string exit;          // "exit status: 1", "killed at the time limit", …
  std::string stderr_tail;   // the last bytes of its standard error as the child layer kept it
};

// The failure of a tool operation. `display()` is what job records, log lines and replies
// show; `debug()` is the variant name with its payload, for the analysis log lines.
struct CLIError {
  enum class Kind { NotInstalled, Timeout, ExecutionFailed };

  Kind kind;
  std::string text;                   // payload of NotInstalled, ExecutionFailed
  std::chrono::milliseconds limit{};  // payload of Timeout
  // The run behind the failure, when one ran; not part of what the error says, so no part of
  // comparing two errors either.
  std::optional<RunTrace> trace{};

  static CLIError not_installed(std::string name) { return {Kind::NotInstalled, std::move(name), {}}; }
  static CLIError timeout(std::chrono::milliseconds limit) { return {Kind::Timeout, {}, limit}; }
  static CLIError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail), {}}; }

  // This error with the trace of the run behind it: `exit` and the last 2 KiB of `stderr_text`.
  CLIError traced(std::string exit, std::string_view stderr_text) &&;

  // "CLI not installed: {}", "Timeout after {}ms", "CLI execution failed: {}".
  std::string display() const;
  // NotInstalled("codex"), Timeout(300000): text payloads quoted with escapes.
  std::string debug() const;

  friend bool operator==(const CLIError& a, const CLIError& b) {
    return a.kind == b.kind && a.text == b.text && a.limit == b.limit;
  }
};

// The most bytes of a failed run's standard error that its log line keeps: the end.
inline constexpr std::size_t kLoggedStderrBytes = 2048;

// `text` with what looks like an API key or a token masked ("sk-…", "AIza…", "ya29.…", a
// bearer token, the value after "key", "token" or "secret"), as "***".
std::string mask_secrets(std::string_view text);

// Writes one WARN line for a failed operation of `tool` (its name: "Claude Code", …):
// "[cli] <tool> <operation> failed after <s> s: <display>; <exit>; stderr: <tail>", the tail
// masked (mask_secrets) and its control characters escaped; "no run" when none ran.
void log_failed_run(std::string_view tool, std::string_view operation, const CLIError& error,
                    std::chrono::steady_clock::duration took);

// A status probe (a sign-in check) that could not run at all, for want of descriptors,
// processes or memory: the tool's state is unknown, which is no answer of "signed out".
// Thrown by the sign-in checks of the adapters; the health route then shows the tool as not
// signed in and logs the shortage.
struct ProbeNotRun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether an OS error text (core::os_error_text, "… (os error N)") is a passing shortage of
// the system's resources: EMFILE, ENFILE, EAGAIN, ENOMEM.
bool is_resource_shortage(std::string_view os_error_text);

}  // namespace ondrel::cli
