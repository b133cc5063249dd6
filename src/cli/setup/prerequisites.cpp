/*
 * Takes the Node.js status and an npm lookup made with the same configuration, gathers both into
 * one plain struct, and turns that struct into the JSON reply.
 */
#include "cli/setup/prerequisites.h"

#include "cli/node_manager/node_status.h"

namespace ondrel::cli::setup {

boost::asio::awaitable<Prerequisites> check_prerequisites(node_manager::NodeConfig config) {
  auto status = co_await node_manager::check_status(config);
  const bool npm_found = node_manager::find_program(config, "npm").has_value();
  Prerequisites out;
  out.node_found = status.version.has_value();
  out.node_version = std::move(status.version);
  out.node_meets_minimum = status.meets_minimum;
  out.npm_found = npm_found;
  out.node_managed = status.managed;
  co_return out;
}

json to_json(const Prerequisites& p) {
  json reply = json::object();
  reply["nodeInstalled"] = p.node_found;
  // A missing version is written as an explicit null, so the key is present in every reply.
  reply["nodeVersion"] = p.node_version ? json(*p.node_version) : json(nullptr);
  reply["nodeMeetsMinimum"] = p.node_meets_minimum;
  reply["npmInstalled"] = p.npm_found;
  reply["managedNode"] = p.node_managed;
  return reply;
}

}  // namespace ondrel::cli::setup
