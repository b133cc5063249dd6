#pragma once
// The AI tools the agent drives, one row each, in the order of the health reply: adding a tool
// is its folder (its adapter and flows), its id in settings/tool_ids.h (the settings layer
// below needs the ids alone) and its row here.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "cli/setup/logout.h"
#include "cli/setup/setup_config.h"
#include "cli/setup/setup_store.h"

namespace ondrel::cli {

struct ToolRow {
  std::string_view id;           // one of settings::kToolIds, in that order
  std::string_view npm_package;  // what POST /cli/install installs globally
  // The sign-in flow (cli/setup/login_cli.h): it ends its task itself.
  boost::asio::awaitable<void> (*sign_in)(setup::SetupStore store, std::string task_id, std::string path_env,
                                          setup::SetupConfig config);
  boost::asio::awaitable<setup::LogoutOutcome> (*sign_out)(setup::SetupConfig config);
  std::unique_ptr<CLIAdapter> (*make_adapter)();
  // The health entry's "needsUpgrade" of a signed-out tool; null for a tool without plans.
  bool (*on_free_plan)();
};

std::span<const ToolRow> tool_rows();

// The row of a tool id (exact bytes); null for any other id.
const ToolRow* find_tool(std::string_view id);

}  // namespace ondrel::cli
