#pragma once
// The adapter for Codex CLI (tool id "codex", executable `codex`, shown as "ChatGPT"). Runs
// the tool's non-interactive mode with JSON-lines output ("exec --experimental-json
// --skip-git-repo-check ... -- <prompt>"; our working folder is no git repository, which
// today's releases refuse without the flag); the tool's thread id serves as the session id,
// and a chat with one resumes that thread ("exec resume <id> ..."), falling back once to a
// fresh run with the whole context. A prompt too long for one argument goes to the tool's
// standard input, with "-" in its place, which tells the tool to read it there.
// Sign-in facts come from ~/.codex/auth.json, the account line from `codex login status`.
//
// Holds only its time limits (the agent's own unless a test shortens them), so it
// is safe for concurrent use.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/adapter.h"

namespace ondrel::cli::codex {

struct CodexTimings {
  // `codex login status`; a slower one is left to finish on its own.
  std::chrono::milliseconds login_status_limit{5000};
};

class CodexAdapter final : public CLIAdapter {
 public:
  explicit CodexAdapter(CodexTimings timings = {}) : timings_(timings) {}

  std::string name() const override { return "Codex CLI"; }
  std::string display_name() const override { return "ChatGPT"; }
  bool is_installed() const override;
  // A non-empty access token and not the free plan, or, without one, the API key of
  // "codex login --with-api-key" (auth_file.h, is_signed_in); the tool is not run.
  boost::asio::awaitable<bool> is_authenticated() const override;
  // The trimmed standard output of `codex login status`, else its trimmed standard error;
  // absent on any failure or when both are empty.
  boost::asio::awaitable<std::optional<std::string>> account_info() const override;

  // "exec", "--experimental-json", "--skip-git-repo-check", ("--image", path)..., "--", prompt.
  boost::asio::awaitable<Outcome> analyze(std::vector<std::filesystem::path> image_paths, std::string prompt,
                                          std::chrono::milliseconds timeout) const override;
  // With a session id: chat_with_resume, then on failure a notice on standard error and one
  // fresh run "exec", "--experimental-json", "--skip-git-repo-check", "--", prompt; each with
  // the full time limit.
  boost::asio::awaitable<Outcome> chat(std::optional<std::string> session_id, std::string context,
                                       std::string message, std::chrono::milliseconds timeout) const override;

  // The signed-in account is on the free plan (the id token's plan claim is "free"). A
  // blocking read of the credentials file; any failure gives false.
  bool has_free_plan_token() const;

  // "exec", "resume", session_id, "--experimental-json", "--skip-git-repo-check", "--", prompt.
  boost::asio::awaitable<Outcome> chat_with_resume(std::filesystem::path tool, std::string session_id,
                                                   std::string prompt, std::chrono::milliseconds timeout) const;

 private:
  CodexTimings timings_;
};

// One tool run with `options`, then "--" and the prompt: working folder ~/.ondrel/workspace,
// the agent's environment and PATH unchanged, standard input inherited, killed when abandoned
// or past `timeout`. A prompt that does not fit one argument goes as "-" with the prompt
// written to a piped standard input. The output is read by parse_codex_jsonl_output: a
// failed turn is ExecutionFailed with the tool's message, whatever the exit status; else a
// failed exit gives its standard error.
boost::asio::awaitable<Outcome> run_codex(std::filesystem::path tool, std::vector<std::string> options,
                                          std::string prompt, std::chrono::milliseconds timeout);

}  // namespace ondrel::cli::codex
