#pragma once
// The outcome values of every tool run: the answer and the failure.

#include <chrono>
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

// The failure of a tool operation. `display()` is what job records, log lines and replies
// show; `debug()` is the variant name with its payload, for the analysis log lines.
struct CLIError {
  enum class Kind { NotInstalled, Timeout, ExecutionFailed, AuthRequired };

  Kind kind;
  std::string text;                   // payload of NotInstalled, ExecutionFailed, AuthRequired
  std::chrono::milliseconds limit{};  // payload of Timeout

  static CLIError not_installed(std::string name) { return {Kind::NotInstalled, std::move(name), {}}; }
  static CLIError timeout(std::chrono::milliseconds limit) { return {Kind::Timeout, {}, limit}; }
  static CLIError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail), {}}; }
  static CLIError auth_required(std::string name) { return {Kind::AuthRequired, std::move(name), {}}; }

  // "CLI not installed: {}", "Timeout after {}ms", "CLI execution failed: {}",
  // "Authentication required for {}".
  std::string display() const;
  // NotInstalled("codex"), Timeout(300000): text payloads quoted with escapes.
  std::string debug() const;

  friend bool operator==(const CLIError&, const CLIError&) = default;
};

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
