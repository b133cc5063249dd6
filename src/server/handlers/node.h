#pragma once
// The provisioning routes that answer while the request waits: GET /cli/prerequisites,
// GET /node/status and POST /node/ensure. They use no store; the Node.js install they may
// start runs under the process-wide install lock (cli::node_manager::node_lock).

#include "cli/node_manager/node_config.h"
#include "server/http/response.h"

namespace ondrel::server {

// {"managedNode", "nodeInstalled", "nodeMeetsMinimum", "nodeVersion", "npmInstalled"} (sorted);
// never an error: what cannot be found is false or null.
awaitable<Response> handle_prerequisites(cli::node_manager::NodeConfig config);

// The Node.js status as a typed record, keys in declaration order: available, version,
// meets_minimum, managed, managed_path.
awaitable<Response> handle_node_status(cli::node_manager::NodeConfig config);

// Holds the install lock from before ensure_node until the reply is built:
// {"status": {...sorted...}, "success": true} or {"error": text, "success": false}.
awaitable<Response> handle_node_ensure(cli::node_manager::NodeConfig config);

}  // namespace ondrel::server
