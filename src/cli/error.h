#pragma once
// The outcome values of every tool run: the answer and the failure.

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace ondrel::cli
