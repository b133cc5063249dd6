#pragma once
// The agent's local HTTP API: start-up of the server on 127.0.0.1:21212.

#include <boost/asio/awaitable.hpp>

#include "server/http/handlers.h"
#include "server/http/server_config.h"
#include "server/http/services.h"

namespace ondrel::server {

// The handlers of the finished agent, one per route (an unwired route answers 501).
Handlers agent_handlers();

// Writes the start line (log and standard output), binds config.address:config.port and
// serves until the process ends. A bind failure is written to standard error
// ("error binding to 127.0.0.1:21212: <reason>") and ends this task; nothing retries.
// Run it once, as a task on the agent's multi-threaded io_context.
boost::asio::awaitable<void> start_server(Services services, Handlers handlers, ServerConfig config = {});
boost::asio::awaitable<void> start_server(Services services, ServerConfig config = {});

}  // namespace ondrel::server
