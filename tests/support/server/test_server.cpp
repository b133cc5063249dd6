/*
 * Binds a listener, queues its accept loop on the io_context and runs that context on four
 * threads. Destruction stops the context and joins them.
 */
#include "support/server/test_server.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/http/listener.h"
#include "server/http/router.h"

namespace ondrel::testing {

TestServer::TestServer(server::RouteTable routes, server::ServerConfig config) {
  // Port 0 lets the system choose a free port, whatever the caller's config says.
  config.port = 0;
  auto router = std::make_shared<const server::Router>(std::move(routes));
  auto listener = server::Listener::bind(io_.get_executor(), config, router);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error());
  port_ = (*listener)->port();
  auto serving = *listener;
  boost::asio::co_spawn(io_, [serving]() { return serving->serve(); }, boost::asio::detached);
  // The loop is spawned before the threads start, since run() returns at once when it finds no
  // work.
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace ondrel::testing
