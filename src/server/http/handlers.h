#pragma once
// The extension point of the route table: one slot per handler. A handler is a coroutine
// from its route's input (path parameter, query record or body) and a copy of the services
// to the reply; it never refuses a request. The route has already run every check (method,
// guards, path, query, Content-Length and limit, Content-Type, body parse) before it calls
// the slot. Every slot the agent serves is filled (server::agent_handlers); calling an empty
// one fails like a throwing handler (500).
//
// Writing and wiring one:
//   awaitable<Response> handle_get_settings(Services services) { ... co_return json_response(v); }
//   handlers.get_settings = handle_get_settings;          // in start_server.cpp
//
// Threading: a handler runs on its connection's session thread (SessionThreads), and so do
// the tasks it starts there; requests of different connections run concurrently. A handler
// must not block: the other connections of its thread would wait. The slots are read-only
// once the server starts.

#include <functional>
#include <string>

#include "core/json.h"
#include "server/http/records.h"
#include "server/http/response.h"
#include "server/http/services.h"

namespace ondrel::server {

using SimpleHandler = std::function<awaitable<Response>(Services)>;
template <typename Input>
using Handler = std::function<awaitable<Response>(Input, Services)>;

// Rows of the route table, in match order; see router.cpp for each row's checks.
struct Handlers {
  SimpleHandler health;                               // 1  GET  /health
  Handler<json> import;                               // 2  POST /import (any JSON, 10 MiB)
  Handler<AnalyzeRequest> analyze;                    // 3  POST /analyze
  Handler<LatestJobQuery> list_jobs;                  // 4  GET  /jobs
  Handler<LatestJobQuery> get_latest_job;             // 5  GET  /jobs/latest
  Handler<std::string> get_job;                       // 6  GET  /jobs/:id and 7 GET /results/:id
  Handler<ChatRequest> chat_stream;                   // 8  POST /chat/stream
  Handler<ChatRequest> chat;                          // 9  POST /chat
  Handler<json> generate_hypotheses;                  // 10 POST /generate-hypotheses (any JSON)
  SimpleHandler prerequisites;                        // 11 GET  /cli/prerequisites
  Handler<CLIRequest> cli_install;                    // 12 POST /cli/install
  Handler<CLIRequest> cli_login;                      // 13 POST /cli/login
  Handler<std::string> cli_setup_status;              // 14 GET  /cli/setup/:id
  SimpleHandler get_settings;                         // 15 GET  /settings
  Handler<SettingsUpdateRequest> post_settings;       // 16 POST /settings
  Handler<LogoutRequest> cli_logout;                  // 17 POST /cli/logout
  SimpleHandler node_status;                          // 18 GET  /node/status
  SimpleHandler node_ensure;                          // 19 POST /node/ensure (body not read)
  SimpleHandler get_autostart;                        // 20 GET  /autostart
  Handler<json> post_autostart;                       // 21 POST /autostart (any JSON, 1024 bytes)
};

}  // namespace ondrel::server
