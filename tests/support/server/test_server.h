#pragma once
// The real HTTP server on an ephemeral loopback port, with the route table a test gives it,
// served by four threads until the object is destroyed.

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/http/router.h"
#include "server/http/server_config.h"

namespace ondrel::testing {

class TestServer {
 public:
  explicit TestServer(server::RouteTable routes, server::ServerConfig config = {});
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
