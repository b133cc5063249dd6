#pragma once
// Installing an AI tool globally with npm, as the background work of POST /cli/install.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/setup/setup_config.h"
#include "cli/setup/setup_store.h"

namespace ondrel::cli::setup {

// A setup step's result: the success message, or the error text.
using SetupOutcome = std::expected<std::string, std::string>;

// The npm package of a tool id ("claude" -> "@anthropic-ai/claude-code"); none for other ids.
std::optional<std::string_view> npm_package(std::string_view cli);

// Finds npm, skips tools that are already found ("already_installed") and otherwise runs
// `npm install -g <package>` with the tools' full PATH under `config.install_limit`. An npm
// that outlives the limit is left running. After npm's success the tool is looked up again:
// one that is still not found fails the install with where npm put it (`npm prefix -g`,
// then "/bin") and that the agent does not search there. Touches no store; never throws for
// a failed run.
boost::asio::awaitable<SetupOutcome> install_cli(std::string cli, SetupConfig config = {});

// The install task: install_cli, then its one complete_task or fail_task for `task_id`.
boost::asio::awaitable<void> run_install_task(SetupStore store, std::string task_id, std::string cli,
                                              SetupConfig config = {});

}  // namespace ondrel::cli::setup
