/*
 * Puts the agent's routes on a loopback server over stores of their own, and wraps requests to it.
 * Construction runs from HOME to the services, the preset, the configuration and then the server.
 * The get and post helpers go through send and then have the reply checked and parsed.
 */
#include "support/server/agent_server.h"

#include <stdexcept>

#include "server/http/import_reader.h"

#include <chrono>

#include "cli/setup/setup_store.h"
#include "jobs/job_store.h"
#include "server/start_server.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

// home_ is declared before services_, so HOME already points at the temporary folder when the
// stores are constructed.
AgentHome::AgentHome(const std::function<void(server::Services&)>& preset)
    : services_(jobs::JobStore(), settings::SettingsStore(), cli::setup::SetupStore()) {
  if (preset) preset(services_);
}

server::ServerConfig AgentServer::short_linger() {
  server::ServerConfig config;
  config.linger_timeout = std::chrono::milliseconds(500);
  return config;
}

AgentServer::AgentServer() : AgentServer(Options{}) {}

AgentServer::AgentServer(std::function<void(server::AgentConfig&)> configure)
    : AgentServer(Options{.configure = std::move(configure)}) {}

// state_ is declared before server_, so the server is destroyed first, while the services and HOME
// still exist.
AgentServer::AgentServer(Options options) : state_(options.preset) {
  server::AgentConfig config;
  if (options.configure) options.configure(config);
  server_ = std::make_unique<TestServer>(server::agent_routes(state_.services(), config), options.http);
}

RawResponse AgentServer::send(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view headers) {
  return request_once(port(), method, target, body, headers);
}

json AgentServer::get(std::string_view target) { return json_reply(send("GET", target)); }

jobs::ImportedProject imported(const json& document) {
  std::string text = document.dump();
  // Dumping and reading back takes the document through the import's own reader.
  auto body = server::read_import_body(std::move(text));
  if (!body) throw std::runtime_error("not JSON: " + body.error());
  return server::to_project(std::move(*body));
}

json AgentServer::post(std::string_view target, std::string_view body) {
  return json_reply(send("POST", target, body, "Content-Type: application/json\r\n"));
}

}  // namespace ondrel::testing
