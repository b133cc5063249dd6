#pragma once
// The agent's local HTTP API: its route table and the start-up of the server on
// 127.0.0.1:21212.

#include <boost/asio/awaitable.hpp>

#include "cli/node_manager/node_config.h"
#include "cli/setup/setup_config.h"
#include "server/analysis/pipeline.h"
#include "server/chat/chat_config.h"
#include "server/http/router.h"
#include "server/http/server_config.h"
#include "server/services.h"

namespace ondrel::server {

// The limits and programs the routes' work runs with; the defaults are the agent's (tests
// shorten limits and point at their own programs).
struct AgentConfig {
  PipelineConfig analysis;
  ChatConfig chat;                     // both chat routes and the hypotheses
  cli::setup::SetupConfig setup;       // install, sign-in and sign-out
  cli::node_manager::NodeConfig node;        // the prerequisites and Node.js routes
};

// The agent's 21 routes in match order, each handed the handles of `services` it uses.
RouteTable agent_routes(const Services& services, const AgentConfig& config);

// Writes the start line (log and standard output), binds config.address:config.port and
// serves `routes` until the process ends. A bind failure is written to standard error
// ("error binding to 127.0.0.1:21212: <reason>") and ends this task; nothing retries.
// Run it once, as a task of the agent's runtime.
boost::asio::awaitable<void> start_server(RouteTable routes, ServerConfig config);
// The same with the agent's routes over `services`.
boost::asio::awaitable<void> start_server(Services services, ServerConfig config = {});

}  // namespace ondrel::server
