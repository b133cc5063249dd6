#pragma once
// The agent's local HTTP API: start-up of the server on 127.0.0.1:21212.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "server/http/handlers.h"
#include "server/http/server_config.h"
#include "server/http/services.h"

namespace ondrel::server {

// The handlers of the agent, one per route.
Handlers agent_handlers();

// The one semaphore shared by the analysis queue and both chat routes.
inline constexpr std::size_t kAnalysisPermits = 3;

// `services` with the state the routes share added where it is missing: `analysis_permits`
// (kAnalysisPermits, FIFO) and the usage tracker, both created empty, and the platform's
// start-at-login launcher with its fixed values. start_server calls it once; in-process
// server tests build their Services the same way.
Services with_shared_state(Services services);

// Writes the start line (log and standard output), binds config.address:config.port and
// serves until the process ends. A bind failure is written to standard error
// ("error binding to 127.0.0.1:21212: <reason>") and ends this task; nothing retries.
// Run it once, as a task on the agent's multi-threaded io_context.
boost::asio::awaitable<void> start_server(Services services, Handlers handlers, ServerConfig config = {});
boost::asio::awaitable<void> start_server(Services services, ServerConfig config = {});

}  // namespace ondrel::server
