#include "server/handlers/node.h"

#include "cli/node_manager/install.h"
#include "cli/node_manager/node_status.h"
#include "cli/setup/prerequisites.h"

namespace ondrel::server {
namespace {

using cli::node_manager::NodeConfig;

awaitable<Response> prerequisites_with(NodeConfig config, Services) {
  cli::setup::Prerequisites found = co_await cli::setup::check_prerequisites(std::move(config));
  co_return json_response(cli::setup::to_json(found));
}

awaitable<Response> node_status_with(NodeConfig config, Services) {
  cli::node_manager::NodeStatus status = co_await cli::node_manager::check_status(std::move(config));
  co_return json_response(cli::node_manager::to_ordered_json(status));
}

awaitable<Response> node_ensure_with(NodeConfig config, Services) {
  json reply = co_await cli::node_manager::ensure_node_reply(std::move(config));
  co_return json_response(reply);
}

}  // namespace

awaitable<Response> handle_prerequisites(Services services) {
  NodeConfig config;
  co_return co_await prerequisites_with(std::move(config), std::move(services));
}

awaitable<Response> handle_node_status(Services services) {
  NodeConfig config;
  co_return co_await node_status_with(std::move(config), std::move(services));
}

awaitable<Response> handle_node_ensure(Services services) {
  NodeConfig config;
  co_return co_await node_ensure_with(std::move(config), std::move(services));
}

void use_node_config(Handlers& handlers, NodeConfig config) {
  handlers.prerequisites = [config](Services services) { return prerequisites_with(config, std::move(services)); };
  handlers.node_status = [config](Services services) { return node_status_with(config, std::move(services)); };
  handlers.node_ensure = [config](Services services) { return node_ensure_with(config, std::move(services)); };
}

}  // namespace ondrel::server
