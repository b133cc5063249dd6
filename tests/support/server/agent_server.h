#pragma once
// The agent's server under test: its real route table over fresh stores under a temporary
// HOME, with the shared state start_server adds, on the loopback test server; requests go one
// connection each. The stores are made after HOME is set, and the server stops before HOME
// is removed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "jobs/project_store.h"
#include "server/http/router.h"
#include "server/http/server_config.h"
#include "server/services.h"
#include "server/start_server.h"
#include "support/http_client.h"
#include "support/server/test_server.h"
#include "support/temp_home.h"

namespace ondrel::testing {

// A temporary HOME with the agent's services made under it; `preset` (run once they are made)
// may replace handles.
class AgentHome {
 public:
  explicit AgentHome(const std::function<void(server::Services&)>& preset = {});
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const TempHome& home() const { return home_; }
  server::Services& services() { return services_; }
  const server::Services& services() const { return services_; }

 private:
  TempHome home_;
  server::Services services_;
};

class AgentServer {
 public:
  struct Options {
    // Changes the limits and programs of the routes (run once HOME is set).
    std::function<void(server::AgentConfig&)> configure;
    // Replaces handles of the services (run once they are made under HOME).
    std::function<void(server::Services&)> preset;
    server::ServerConfig http = short_linger();
  };
  // The server's defaults with a short linger after a refused body.
  static server::ServerConfig short_linger();

  AgentServer();
  explicit AgentServer(std::function<void(server::AgentConfig&)> configure);
  explicit AgentServer(Options options);
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  const TempHome& home() const { return state_.home(); }
  // The handles the routes hold: the same stores, semaphore, usage tracker and launcher.
  server::Services services() const { return state_.services(); }
  std::uint16_t port() const { return server_->port(); }

  // One request on a fresh connection (see request_once).
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view headers = {});
  // A request whose reply must be 200 "application/json"; its parsed body. A POST carries
  // "Content-Type: application/json".
  json get(std::string_view target);
  json post(std::string_view target, std::string_view body);

 private:
  AgentHome state_;
  std::unique_ptr<TestServer> server_;
};

// A design document as the import stores it (read as the import reads it, not checked), for
// tests that put projects straight into the store.
jobs::ImportedProject imported(const json& document);

}  // namespace ondrel::testing
