#pragma once
// The provisioning routes that answer while the request waits: GET /cli/prerequisites,
// GET /node/status and POST /node/ensure. They use no store; the Node.js install they may
// start runs under the process-wide install lock (cli::nodejs::node_lock).

#include "cli/nodejs/node_config.h"
#include "server/http/response.h"

namespace ondrel::server {

// {"managedNode", "nodeInstalled", "nodeMeetsMinimum", "nodeVersion", "npmInstalled"} (sorted);
// never an error: what cannot be found is false or null.
awaitable<Response> handle_prerequisites(cli::nodejs::NodeConfig config);

// The Node.js status as a typed record, keys in declaration order: available, version,
// meets_minimum, managed, managed_path.
awaitable<Response> handle_node_status(cli::nodejs::NodeConfig config);

// Holds the install lock from before ensure_node until the reply is built:
// {"status": {...sorted...}, "success": true} or {"error": text, "success": false}.
awaitable<Response> handle_node_ensure(cli::nodejs::NodeConfig config);

}  // namespace ondrel::server
