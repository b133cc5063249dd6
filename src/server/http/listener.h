#pragma once
// The listening socket and its accept loop. Each accepted connection gets its own session
// coroutine on one of the listener's session threads; a session's failure is logged and ends only that
// connection. Open connections are bounded (ConnectionTable): a new one past the bound closes
// the connection idle the longest, or is refused when none is idle, so descriptors stay for
// tools, pipes and files. Running out of descriptors all the same pauses accepting briefly
// instead of ending the server.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/connection_table.h"
#include "server/http/router.h"
#include "server/http/server_config.h"
#include "server/http/session_threads.h"

namespace ondrel::server {

// For the agent's way out: every listener of this process stops accepting (its listening
// socket is shut down; connections already open are left to the process's end), and one made
// later never starts. Any thread; idempotent.
void stop_accepting();

class Listener {
 public:
  // Binds config.address:config.port (close-on-exec socket). The error is the system's
  // reason, e.g. "Address already in use (os error 98)".
  static std::expected<std::shared_ptr<Listener>, std::string> bind(boost::asio::any_io_executor executor,
                                                                    ServerConfig config,
                                                                    std::shared_ptr<const Router> router);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }

  // Accepts connections until the process ends (or the listening socket fails: then
  // "server error: …" is logged and the loop returns). After stop_accepting it waits for the
  // process to end, so that nothing of the server is torn down on the way out.
  boost::asio::awaitable<void> serve();

 private:
  Listener(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const ServerConfig> config,
           std::shared_ptr<const Router> router);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<ConnectionTable> connections_;
  // Declared last, so destroyed first: its threads stop and the sessions on them end.
  std::unique_ptr<SessionThreads> session_threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};

  friend void stop_accepting();
};

}  // namespace ondrel::server
