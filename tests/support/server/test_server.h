#pragma once
// The real HTTP server on an ephemeral loopback port, with the handlers (and the services
// handed to them) a test gives it, served by four threads until the object is destroyed.

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/http/handlers.h"
#include "server/http/server_config.h"
#include "server/http/services.h"

namespace ondrel::testing {

class TestServer {
 public:
  explicit TestServer(server::Handlers handlers, server::ServerConfig config = {}, server::Services services = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace ondrel::testing
