#pragma once
// The HTTP server's settings. The defaults are the agent's own; tests override them (an
// ephemeral port, short timeouts). Nothing here is read from the environment.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/runtime.h"

namespace ondrel::server {

inline constexpr std::uint16_t kServerPort = 21212;

struct ServerConfig {
  std::string address = "127.0.0.1";  // loopback, IPv4 only
  std::uint16_t port = kServerPort;   // 0: any free port (tests)
  // Threads that serve connections, each connection on one of them (SessionThreads).
  unsigned session_threads = core::default_thread_count();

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

  std::uint32_t header_limit = 64 * 1024;  // bytes of one request head
  // An unread body (a refused request, a route that reads none) up to this size is read and
  // dropped so the connection stays open; a larger one closes the connection.
  std::uint64_t drain_limit = 64 * 1024;
};

}  // namespace ondrel::server
