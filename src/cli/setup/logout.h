#pragma once
// Signing out of an AI tool while the request waits: the tool's own sign-out command for
// Claude Code and Codex CLI, removal of the credential files for Gemini CLI.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/setup/setup_config.h"

namespace ondrel::cli::setup {

// Success, or the error text of the reply.
using LogoutOutcome = std::expected<void, std::string>;

// `claude auth logout` under `config.logout_limit`; any exit status is a success, and a tool
// that is not found has nothing to sign out of. A command that outlives the limit is left
// running ("Claude logout timed out").
boost::asio::awaitable<LogoutOutcome> logout_claude(SetupConfig config = {});
// `codex logout`, the same way ("Codex logout …").
boost::asio::awaitable<LogoutOutcome> logout_codex(SetupConfig config = {});
// Removes ~/.gemini/oauth_creds.json, then ~/.gemini/google_accounts.json, where present;
// stops at the first that cannot be removed ("Failed to remove <name>: <OS error text>").
boost::asio::awaitable<LogoutOutcome> logout_gemini();

// The sign-out of a tool id; "Unknown CLI: <id>" for anything but the three.
boost::asio::awaitable<LogoutOutcome> logout_cli(std::string cli, SetupConfig config = {});

}  // namespace ondrel::cli::setup
