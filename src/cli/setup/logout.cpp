/*
 * Signs a user out of one AI tool, chosen by its id through the tool table, whose rows lead back
 * to the coroutines defined here. Two of the tools share a helper that finds the program, runs its
 * sign-out command under a time limit and turns the result into success or an error text. The
 * third has no command run: its credential files are unlinked directly.
 */
#include "cli/setup/logout.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "cli/common/discovery.h"
#include "cli/tools.h"
#include "core/files.h"
#include "core/paths.h"
#include "process/process.h"

namespace ondrel::cli::setup {
namespace {

namespace asio = boost::asio;

// `executable` is the name looked up, while `label` only words the error texts.
asio::awaitable<LogoutOutcome> run_logout(std::string_view label, std::string_view executable,
                                          std::vector<std::string> args, SetupConfig config) {
  std::string path_env = common::build_full_path();
  const auto program = find_program(config, executable);
  if (!program) co_return LogoutOutcome{};

  process::ProcessOptions options;
  options.program = program->string();
  options.args = std::move(args);
  options.path_env = std::move(path_env);
  // A sign-out that prompts must not wait on the agent's own stdin.
  options.stdin_mode = process::Stdio::null;
  options.kill_on_drop = false;  // one that outlives its limit is left to finish

  auto ran = co_await process::run_process(std::move(options), config.logout_limit);
  if (ran) co_return LogoutOutcome{};
  // A timeout gets its own text because the child may still be running and may yet finish the
  // sign-out; other errors bring their own message.
  if (ran.error().kind == process::ProcessError::Kind::timeout) {
    co_return std::unexpected(std::string(label) + " logout timed out");
  }
  co_return std::unexpected(std::string(label) + " logout failed: " + ran.error().message);
}

// The error_code overload keeps exists() from throwing; a path that cannot be examined counts as
// absent and is skipped.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

asio::awaitable<LogoutOutcome> logout_claude(SetupConfig config) {
  std::vector<std::string> args{"auth", "logout"};
  co_return co_await run_logout("Claude", "claude", std::move(args), std::move(config));
}

asio::awaitable<LogoutOutcome> logout_codex(SetupConfig config) {
  std::vector<std::string> args{"logout"};
  co_return co_await run_logout("Codex", "codex", std::move(args), std::move(config));
}

asio::awaitable<LogoutOutcome> logout_gemini() {
  const auto folder = core::home_base() / ".gemini";
  constexpr std::array<std::string_view, 2> kFiles{"oauth_creds.json", "google_accounts.json"};
  for (const auto name : kFiles) {
    const auto path = folder / name;
    if (!file_present(path)) continue;
    // unlink, not remove(): a folder in a credential file's place is an error, never rmdir-ed.
    if (::unlink(path.c_str()) != 0) {
      // Saved at once, because building the strings below may change errno.
      const int err = errno;
      co_return std::unexpected("Failed to remove " + std::string(name) + ": " + core::os_error_text(err));
    }
  }
  co_return LogoutOutcome{};
}

asio::awaitable<LogoutOutcome> logout_cli(std::string cli, SetupConfig config) {
  // A null row means an unknown id, which is still intact for the error text.
  if (const ToolRow* tool = find_tool(cli)) co_return co_await tool->sign_out(std::move(config));
  co_return std::unexpected("Unknown CLI: " + cli);
}

}  // namespace ondrel::cli::setup
