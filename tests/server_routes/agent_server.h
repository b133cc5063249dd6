#pragma once
// The agent's real route table (server::agent_handlers) over fresh stores under a temporary
// HOME, with the shared state start_server adds, on an ephemeral loopback port; and a client
// that sends one request per connection. The stores are created after HOME is set, and the
// server stops before HOME is removed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "server/http/handlers.h"
#include "server/http/services.h"
#include "server_http/http_client.h"
#include "server_http/test_server.h"
#include "support/temp_home.h"

namespace ondrel::testing {

class AgentServer {
 public:
  AgentServer();
  // The same with the route table changed by `adjust` first (run once HOME is set).
  explicit AgentServer(const std::function<void(server::Handlers&)>& adjust);
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  const TempHome& home() const { return home_; }
  // The handles the routes hold: the same stores, semaphore and usage tracker.
  server::Services services() const { return services_; }

  // One request on a fresh connection (Host 127.0.0.1:21212; Content-Length for a POST).
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view headers = {});
  // A request whose reply must be 200 "application/json"; its parsed body.
  json get(std::string_view target);
  json post(std::string_view target, std::string_view body);

 private:
  TempHome home_;
  server::Services services_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace ondrel::testing
