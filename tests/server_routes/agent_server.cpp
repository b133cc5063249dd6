#include "server_routes/agent_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/setup/setup_store.h"
#include "jobs/job_store.h"
#include "server/http/listener.h"
#include "server/http/router.h"
#include "server/start_server.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

AgentServer::AgentServer() {
  server::Services services;
  services.jobs = std::make_shared<jobs::JobStore>();
  services.settings = std::make_shared<settings::SettingsStore>();
  services.setup = std::make_shared<cli::setup::SetupStore>();
  services_ = server::with_shared_state(std::move(services));

  server::ServerConfig config;
  config.port = 0;
  config.linger_timeout = std::chrono::milliseconds(500);
  auto router = std::make_shared<const server::Router>(server::agent_handlers(), services_);
  auto listener = server::Listener::bind(io_.get_executor(), config, router);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error());
  port_ = (*listener)->port();
  auto serving = *listener;
  boost::asio::co_spawn(io_, [serving]() { return serving->serve(); }, boost::asio::detached);
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

AgentServer::~AgentServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

RawResponse AgentServer::send(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view headers) {
  HttpClient client(port_, std::chrono::seconds(30));
  client.send(http_request(method, target, headers, body, method == "POST"));
  return client.read_response();
}

namespace {

json parse_reply(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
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
