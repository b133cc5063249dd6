#pragma once
// The sign-in flows of the AI tools, as the background work of POST /cli/login. Each flow
// starts the tool's own sign-in command (the user finishes in the browser), then tests every
// `config.login_poll_interval` whether the tool reports itself signed in, at most
// `config.login_attempts` times, and ends its task with exactly one complete_task or
// fail_task. A sign-in command that ends before that gets one more test and then ends the
// flow: signed in, or failed with "<Tool> execution failed: " and the last line of its
// standard error (its exit status when it wrote none). Every line of its output that holds a
// link (the page to open when the tool cannot open a browser) goes to the log at INFO once.
// The sign-in command never outlives its flow: it is killed and reaped on every path, and
// its output is read meanwhile so that it never stalls on a full pipe. Status commands that
// outlive their limit are left running (and reaped when they end).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/setup/setup_config.h"
#include "cli/setup/setup_store.h"

namespace ondrel::cli::setup {

inline constexpr std::string_view kLoginTimedOut =
    "Login timed out (exceeded 3 minutes). Please complete authentication in the browser.";

// Picks the flow by tool id ("Unknown CLI: <id>" fails the task for any other id). Children
// get the agent's environment with PATH replaced by cli::common::build_full_path().
boost::asio::awaitable<void> login_cli(SetupStore store, std::string task_id, std::string cli,
                                       SetupConfig config = {});

// `claude auth login` with its stdin closed at once; signed in when `claude auth status`
// exits 0 printing a JSON object whose "loggedIn" is true.
boost::asio::awaitable<void> login_claude(SetupStore store, std::string task_id, std::string path_env,
                                          SetupConfig config = {});
// `codex login` with stdin from /dev/null; signed in when `codex login status` exits 0.
boost::asio::awaitable<void> login_codex(SetupStore store, std::string task_id, std::string path_env,
                                         SetupConfig config = {});
// Complete at once when ~/.gemini/oauth_creds.json holds credentials the tool can use
// (gemini/sign_in.h); otherwise the settings select the Google sign-in where they select no
// method, and `gemini` answered "Y\n" is signed in once such credentials appear.
boost::asio::awaitable<void> login_gemini(SetupStore store, std::string task_id, std::string path_env,
                                          SetupConfig config = {});

}  // namespace ondrel::cli::setup
