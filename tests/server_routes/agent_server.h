#pragma once
// The agent's real route table (server::agent_handlers) with fresh stores under a temporary
// HOME, served on an ephemeral loopback port by four threads, and a client that sends one
// request per connection. The stores are created after HOME is set and the server stops
// before HOME is removed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/json.h"
#include "server/http/services.h"
#include "server_http/http_client.h"
#include "support/temp_home.h"

namespace ondrel::testing {

class AgentServer {
 public:
  AgentServer();
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  const TempHome& home() const { return home_; }
  const server::Services& services() const { return services_; }
  std::uint16_t port() const { return port_; }

  // One request on a fresh connection (Host 127.0.0.1:21212, Content-Length for the body).
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view headers = {});
  // A request whose reply must be 200 "application/json"; its parsed body.
  json get(std::string_view target);
  json post(std::string_view target, std::string_view body);

 private:
  TempHome home_;
  server::Services services_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace ondrel::testing
