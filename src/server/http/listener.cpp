/*
 * Opens an IPv4 listening socket, wraps it in an asio acceptor and runs the loop that turns
 * accepted descriptors into session coroutines on the session threads. A process-wide set, guarded
 * by one mutex, lets stop_accepting reach each live Listener: the constructor enters it and the
 * destructor removes it. Stopping sets stopped_ and then shuts the socket down, which wakes
 * serve() to see the flag. A descriptor is closed by hand until a socket or acceptor has taken it
 * over.
 */
#include "server/http/listener.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/files.h"
#include "core/log.h"
#include "server/http/session.h"

namespace ondrel::server {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// co_spawn calls this whenever a session ends, with a null pointer when no exception escaped.
void log_session_failure(std::exception_ptr failure) {
  core::log_escaped(failure, "[server] connection failed", "[server] connection failed");
}

// Failures of accept that concern one connection or a passing shortage, not the socket.
bool is_transient(int err) {
  // Linux accept also returns network errors already pending on the new connection, so
  // EHOSTUNREACH here says nothing about the listening socket.
  return err == ECONNABORTED || err == EINTR || err == EPROTO || err == EPERM || err == EMFILE || err == ENFILE ||
         err == ENOBUFS || err == ENOMEM || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
         err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH || err == ETIMEDOUT;
}

// A subset of is_transient, which serve() tests first: a code added only here would still end the
// loop.
bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The listeners of this process, and whether they were told to stop.
struct LiveListeners {
  // Guards both fields below.
  std::mutex mutex;
  std::set<Listener*> listeners;
  bool stopping = false;
};

// Never deleted, so a Listener destroyed during static destruction still finds the mutex and the
// set.
LiveListeners& live_listeners() {
  static LiveListeners* live = new LiveListeners();  // for the life of the process
  return *live;
}

}  // namespace

void stop_accepting() {
  auto& live = live_listeners();
  // Held for the whole loop: a destructor running meanwhile blocks on it, so no listener in the
  // set loses its socket before the shutdown call.
  std::lock_guard lock(live.mutex);
  live.stopping = true;
  for (Listener* listener : live.listeners) {
    // Set before the shutdown. In the other order serve() could wake, read false and log the
    // failing accept as a server error.
    listener->stopped_ = true;
    // A shut-down listening socket refuses new connections and wakes the accept loop; the
    // descriptor stays open, so no other file can take its number meanwhile.
    ::shutdown(listener->acceptor_.native_handle(), SHUT_RDWR);
  }
}

// Members are destroyed after this body, so the acceptor is still open for as long as the set
// holds the pointer.
Listener::~Listener() {
  auto& live = live_listeners();
  std::lock_guard lock(live.mutex);
  live.listeners.erase(this);
}

Listener::Listener(tcp::acceptor acceptor, std::shared_ptr<const ServerConfig> config,
                   std::shared_ptr<const Router> router)
    : acceptor_(std::move(acceptor)), config_(std::move(config)), router_(std::move(router)) {
  // Asked of the socket, not the config: with port 0 the system picks one, and this is where it
  // becomes known.
  port_ = acceptor_.local_endpoint().port();
  // A max_connections of 0 means the limit is worked out by connection_limit_now().
  connections_ = std::make_shared<ConnectionTable>(config_->max_connections != 0 ? config_->max_connections
                                                                                 : connection_limit_now());
  session_threads_ = std::make_unique<SessionThreads>(config_->session_threads);
  auto& live = live_listeners();
  std::lock_guard lock(live.mutex);
  // Entering the set and reading stopping share one lock, so a concurrent stop either finds this
  // listener or is seen here. It comes after the steps that may throw, since a failed constructor
  // runs no destructor to erase the pointer.
  live.listeners.insert(this);
  if (live.stopping) {
    stopped_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  }
}

std::expected<std::shared_ptr<Listener>, std::string> Listener::bind(net::any_io_executor executor,
                                                                     ServerConfig config,
                                                                     std::shared_ptr<const Router> router) {
  boost::system::error_code ec;
  auto address = net::ip::make_address_v4(config.address, ec);
  // Only numeric IPv4 passes: "localhost" and "::1" both end here, reported as EINVAL.
  if (ec) return std::unexpected(core::os_error_text(EINVAL));
  // Opened here rather than by asio so that the socket is close-on-exec from the start:
  // a child process left running must never hold the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(config.port);
  sa.sin_addr.s_addr = htonl(address.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(core::os_error_text(err));
  }
  tcp::acceptor acceptor(executor);
  // On success the acceptor owns fd; on failure it is still ours to close.
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(core::os_error_text(ec.value()));
  }
  auto shared_config = std::make_shared<const ServerConfig>(std::move(config));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Listener>(new Listener(std::move(acceptor), std::move(shared_config), std::move(router)));
}

net::awaitable<void> Listener::serve() {
  auto executor = co_await net::this_coro::executor;
  const int listen_fd = acceptor_.native_handle();
  auto last_shortage_log = std::chrono::steady_clock::time_point{};
  auto last_refusal_log = std::chrono::steady_clock::time_point{};
  for (;;) {
    // Waits for readiness only; accept4 below takes the connection, so its descriptor is
    // close-on-exec from the start. as_tuple returns the error as a value instead of throwing.
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    if (stopped_) {
      core::log_info("[server] stopped accepting connections");
      net::steady_timer until_the_end(executor, std::chrono::steady_clock::time_point::max());
      co_await until_the_end.async_wait(net::as_tuple(net::use_awaitable));
      co_return;
    }
    if (wait_ec) {
      core::log_error("server error: " + wait_ec.message());
      co_return;
    }
    // Take every connection that is waiting, then wait again.
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        // An empty queue leads back to the wait. So does a stop, where the shut-down socket ends
        // the wait at once and the stopped_ branch above takes over.
        if (err == EAGAIN || err == EWOULDBLOCK || stopped_) break;
        if (!is_transient(err)) {
          core::log_error("server error: " + core::os_error_text(err));
          co_return;
        }
        if (is_shortage(err)) {
          auto now = std::chrono::steady_clock::now();
          if (now - last_shortage_log > std::chrono::seconds(10)) {
            core::log_warn("[server] cannot accept a connection: " + core::os_error_text(err));
            last_shortage_log = now;
          }
          // A connection left for want of descriptors stays queued and keeps the socket readable,
          // so without the pause this loop would spin.
          net::steady_timer pause(executor, std::chrono::milliseconds(50));
          co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          break;
        }
        continue;
      }
      auto seat = session_threads_->next();
      // Refers into seat, which lives to the end of this iteration. The table entry, the socket
      // and the coroutine all get this same executor.
      const auto& session_executor = seat.executor;
      auto slot = connections_->open(session_executor);
      if (!slot) {
        // Full of connections that are all being served: this one is refused.
        ::close(fd);
        auto now = std::chrono::steady_clock::now();
        // At most one line per ten seconds, however many connections are refused in between.
        if (now - last_refusal_log > std::chrono::seconds(10)) {
          core::log_warn("[server] refused a connection: " + std::to_string(connections_->limit()) +
                         " connections are open");
          last_refusal_log = now;
        }
        continue;
      }
      tcp::socket socket(session_executor);
      boost::system::error_code ec;
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // The result in ec is not read: a connection that rejects the option is served all the same.
      socket.set_option(tcp::no_delay(true), ec);  // each streamed line leaves at once
      boost::beast::tcp_stream stream(std::move(socket));
      // An asio awaitable starts suspended, so the session's work begins on its own thread once
      // co_spawn launches it there, not in this loop.
      auto session = run_session(std::move(stream), router_, config_, std::move(slot));
      net::co_spawn(session_executor, SessionThreads::paced(seat.pacer, std::move(session)), log_session_failure);
    }
  }
}

}  // namespace ondrel::server
