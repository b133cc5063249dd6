// The agent's HTTP server with one small route wired (GET /health answering fixed bytes),
// for bench/http/run.sh. Usage: http_bench_server PORT THREADS BODY_FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/start_server.h"

namespace {

// Filled in main before any thread starts and only read afterwards, so the handlers need no lock.
std::string g_body;

ondrel::server::awaitable<ondrel::server::Response> health(ondrel::server::Services) {
  co_return ondrel::server::json_text_response(g_body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT THREADS BODY_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  g_body = s.str();
  ondrel::server::ServerConfig config;
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  int threads = std::atoi(argv[2]);
  ondrel::server::Handlers handlers;
  handlers.health = health;
  boost::asio::io_context io(threads);
  // Queued before any thread calls run(), which would otherwise find no work and return at once.
  boost::asio::co_spawn(io, ondrel::server::start_server(ondrel::server::Services{}, std::move(handlers), config),
                        boost::asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also runs the context: THREADS = 4 starts three threads
  // here, and 1 starts none.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
