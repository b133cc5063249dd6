/*
 * Starts the agent's routes over newly created stores with a 500 ms linger, and sends each request
 * on its own connection. The constructors share one path, in which `adjust` can change the
 * handlers before the server takes them. get and post pass the reply of send through parse_reply,
 * which checks it; send alone returns it unchecked, so it also suits replies other than 200.
 */
#include "server_routes/agent_server.h"

#include <gtest/gtest.h>

#include "cli/setup/setup_store.h"
#include "jobs/job_store.h"
#include "server/start_server.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

AgentServer::AgentServer() : AgentServer(std::function<void(server::Handlers&)>{}) {}

AgentServer::AgentServer(const std::function<void(server::Handlers&)>& adjust) {
  server::Services services;
  services.jobs.emplace();
  services.settings.emplace();
  services.setup.emplace();
  services_ = server::with_shared_state(std::move(services));
  server::ServerConfig config;
  config.linger_timeout = std::chrono::milliseconds(500);
  server::Handlers handlers = server::agent_handlers();
  // The default constructor passes an empty function, and calling that would throw.
  if (adjust) adjust(handlers);
  server_ = std::make_unique<TestServer>(std::move(handlers), config, services_);
}

RawResponse AgentServer::send(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view headers) {
  HttpClient client(server_->port(), std::chrono::seconds(30));
  client.send(http_request(method, target, headers, body, method == "POST"));
  return client.read_response();
}

namespace {

json parse_reply(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  // The `false` turns exceptions off: malformed JSON comes back as a discarded value, and the
  // check below then reports the body.
  auto value = json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

}  // namespace

json AgentServer::get(std::string_view target) { return parse_reply(send("GET", target)); }

json AgentServer::post(std::string_view target, std::string_view body) {
  return parse_reply(send("POST", target, body, "Content-Type: application/json\r\n"));
}

}  // namespace ondrel::testing
