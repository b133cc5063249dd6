/*
 * Each handler awaits one check or install step of the Node.js tooling and sends its result as
 * JSON, keeping no state of its own.
 */
#include "server/handlers/node.h"

#include "cli/node_manager/install.h"
#include "cli/node_manager/node_status.h"
#include "cli/setup/prerequisites.h"

namespace ondrel::server {

using cli::node_manager::NodeConfig;

awaitable<Response> handle_prerequisites(NodeConfig config) {
  cli::setup::Prerequisites found = co_await cli::setup::check_prerequisites(std::move(config));
  co_return json_response(cli::setup::to_json(found));
}

awaitable<Response> handle_node_status(NodeConfig config) {
  cli::node_manager::NodeStatus status = co_await cli::node_manager::check_status(std::move(config));
  co_return json_response(cli::node_manager::to_ordered_json(status));
}

awaitable<Response> handle_node_ensure(NodeConfig config) {
  // Success and failure both arrive as finished JSON, so there is no error branch here.
  json reply = co_await cli::node_manager::ensure_node_reply(std::move(config));
  co_return json_response(reply);
}

}  // namespace ondrel::server
