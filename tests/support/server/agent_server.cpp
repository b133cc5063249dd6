#include "support/server/agent_server.h"

#include <chrono>

#include "cli/setup/setup_store.h"
#include "jobs/job_store.h"
#include "server/start_server.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

AgentHome::AgentHome(const std::function<void(server::Services&)>& preset) {
  if (preset) preset(services_);
  if (!services_.jobs) services_.jobs.emplace();
  if (!services_.settings) services_.settings.emplace();
  if (!services_.setup) services_.setup.emplace();
  services_ = server::with_shared_state(std::move(services_));
}

server::ServerConfig AgentServer::short_linger() {
  server::ServerConfig config;
  config.linger_timeout = std::chrono::milliseconds(500);
  return config;
}

AgentServer::AgentServer() : AgentServer(Options{}) {}

AgentServer::AgentServer(std::function<void(server::Handlers&)> adjust)
    : AgentServer(Options{.adjust = std::move(adjust)}) {}

AgentServer::AgentServer(Options options) : state_(options.preset) {
  server::Handlers handlers = server::agent_handlers();
  if (options.adjust) options.adjust(handlers);
  server_ = std::make_unique<TestServer>(std::move(handlers), options.http, state_.services());
}

RawResponse AgentServer::send(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view headers) {
  return request_once(port(), method, target, body, headers);
}

json AgentServer::get(std::string_view target) { return json_reply(send("GET", target)); }

json AgentServer::post(std::string_view target, std::string_view body) {
  return json_reply(send("POST", target, body, "Content-Type: application/json\r\n"));
}

}  // namespace ondrel::testing
