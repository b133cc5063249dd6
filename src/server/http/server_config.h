#pragma once
// The HTTP server's settings. The defaults are the agent's own; tests override them (an
// ephemeral port, short timeouts). Nothing here is read from the environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/memory_budget.h"
#include "server/http/session_threads.h"

namespace ondrel::server {

inline constexpr std::uint16_t kServerPort = 21212;
// Room for six imports of the largest size received at once.
inline constexpr std::uint64_t kBodyBudgetBytes = 64 * 1024 * 1024;

struct ServerConfig {
  std::string address = "127.0.0.1";  // loopback, IPv4 only
  std::uint16_t port = kServerPort;   // 0: any free port (tests)
  // Threads that serve connections, each connection on one of them (SessionThreads).
  unsigned session_threads = default_session_thread_count();

  // Waiting for the next request's head on an open connection (also bounds a slow head).
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading one request body.
  std::chrono::milliseconds body_timeout{60'000};
  // Each write: a whole reply, or one line of a streamed reply. A client that stops reading
  // loses its connection after this, and the handler's stream is dropped.
  std::chrono::milliseconds write_timeout{30'000};
  // After a reply that closes the connection over an unread body, how long the rest of the
  // body is read and dropped so that the client can still read the reply.
  std::chrono::milliseconds linger_timeout{2'000};

  // Connections held open at once; 0: as many as the descriptor limit at start leaves beside
  // a reserve for tools, pipes and files (connection_limit_for).
  std::size_t max_connections = 0;

  std::uint32_t header_limit = 64 * 1024;  // bytes of one request head
  // An unread body (a refused request, a route that reads none) up to this size is read and
  // dropped so the connection stays open; a larger one closes the connection.
  std::uint64_t drain_limit = 64 * 1024;

  // Once a request has begun, no byte of its head or of its body for this long ends the
  // connection: a client that stalls in the middle holds nothing for long.
  std::chrono::milliseconds read_idle_timeout{30'000};
  // The bodies being received, across all connections, take their declared length from this
  // one budget first (copies of the config share it). A body that does not fit waits for
  // room, in arrival order, for at most read_idle_timeout; then it is refused as too large.
  mutable core::MemoryBudget body_budget{kBodyBudgetBytes};

  // Tests: called on the session's thread each time a connection starts waiting for a request
  // head, once it may be closed to make room (the order connections turn idle is the order
  // they are closed in).
  std::function<void()> on_idle;
};

}  // namespace ondrel::server
