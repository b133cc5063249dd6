// Where connections are served: each on one session thread for its whole life (a request's
// steps never move to another thread), connections dealt out over the threads, and a server
// that goes away with requests still in flight; the memory its threads freed goes back when
// the agent becomes idle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "echo_handlers.h"
#include "core/allocator.h"
#include "server/http/session_threads.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/resident.h"
#include "support/server/test_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// GET /health answers the threads it ran on before and after a wait of `pause`; `entered`
// counts the requests that reached it.
server::RouteTable thread_reporting(std::chrono::milliseconds pause,
                                    std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>()) {
  server::RouteTable h = echo_routes();
  h.replace<void>("health", [pause, entered]() -> server::awaitable<server::Response> {
    ++*entered;
    const std::string before = thread_name();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return server::json_response(json{{"before", before}, {"after", thread_name()}});
  });
  return h;
}

json get_health(HttpClient& client) {
  client.send(http_request("GET", "/health"));
  auto reply = client.read_response();
  EXPECT_EQ(reply.status, 200);
  return json::parse(reply.body);
}

TEST(SessionThreads, OneConnectionStaysOnOneThreadAndConnectionsAreDealtOut) {
  server::ServerConfig config;
  config.session_threads = 3;
  TestServer server(thread_reporting(2ms), config);

  std::vector<std::unique_ptr<HttpClient>> clients;
  std::vector<std::string> thread_of;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    json first = get_health(*clients.back());  // served before the next connection is opened
    thread_of.push_back(first["before"]);
  }
  // In turn: three threads, then the same three again.
  EXPECT_EQ(std::set<std::string>(thread_of.begin(), thread_of.begin() + 3).size(), 3u);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(thread_of[i], thread_of[i - 3]) << i;

  // Keep-alive requests, and every step of each, on the connection's own thread.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      json reply = get_health(*clients[i]);
      EXPECT_EQ(reply["before"], thread_of[i]);
      EXPECT_EQ(reply["after"], thread_of[i]);
    }
  }
}

// A handler that blocks its thread holds up only the connections dealt to that thread.
TEST(SessionThreads, ABlockedThreadDoesNotHoldTheOthers) {
  server::ServerConfig config;
  config.session_threads = 2;
  server::RouteTable h = echo_routes();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> in_handler = entered->get_future();
  h.replace<void>("get_settings", [released, entered]() -> server::awaitable<server::Response> {
    entered->set_value();
    released.wait();  // blocks this session thread until the test lets go
    co_return server::json_response(json{{"blocked", true}});
  });
  TestServer server(std::move(h), config);

  HttpClient blocked(server.port());
  blocked.send(http_request("GET", "/settings"));
  EXPECT_EQ(in_handler.wait_for(20s), std::future_status::ready);
  HttpClient other(server.port());  // dealt to the other thread
  other.send(http_request("GET", "/health"));
  EXPECT_EQ(other.read_response().status, 200);
  release->set_value();
  EXPECT_EQ(blocked.read_response().status, 200);
}

// While a thread holds connections it keeps a timer of its own ticking, earlier than the
// connections' deadlines; those still end the connections at their time, neither early nor
// late, and again once the tick has stopped with the last connection.
TEST(SessionThreads, DeadlinesBeyondTheThreadsTickFireOnTime) {
  server::ServerConfig config;
  config.session_threads = 1;
  config.idle_timeout = 2500ms;
  TestServer server(echo_routes(), config);
  for (int round = 0; round < 2; ++round) {
    HttpClient silent(server.port());
    const auto opened = std::chrono::steady_clock::now();
    get_health(silent);  // the limit starts again from this reply
    EXPECT_TRUE(silent.closed_by_peer(6s)) << round;
    const auto closed_after = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(closed_after, 2400ms) << round;
    EXPECT_LT(closed_after, 4500ms) << round;
    std::this_thread::sleep_for(1500ms);  // the tick runs out
  }
}

TEST(SessionThreads, ServerGoesAwayWithRequestsInFlight) {
  std::vector<std::unique_ptr<HttpClient>> clients;
  {
    server::ServerConfig config;
    config.session_threads = 4;
    auto entered = std::make_shared<std::atomic<int>>(0);
    TestServer server(thread_reporting(1h, entered), config);
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<HttpClient>(server.port()));
      clients.back()->send(http_request("GET", "/health"));
    }
    EXPECT_TRUE(eventually([&] { return *entered == 8; }));  // every request waits in its handler
  }
  // The sessions ended with the server: every connection is closed, none answered.
  for (auto& client : clients) EXPECT_TRUE(client->closed_by_peer());
}

// A session thread that built a large reply keeps what it freed at the top of its own heap,
// which a plain trim leaves: an idle give-back hands it back too.
TEST(SessionThreads, WhatTheirThreadsFreedGoesBackWhenIdle) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator takes the C library's place";
#endif
  core::keep_freed_memory_for_reuse();
  server::SessionThreads threads(2);
  constexpr std::size_t kFreedByEach = 48u << 20;
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(threads.next().executor, boost::asio::use_future([] { build_and_free(kFreedByEach); })).get();
  }
  const std::size_t kept = resident_bytes();
  core::give_back_idle_memory();
  // Both threads' memory, less a margin.
  constexpr std::size_t kBack = kFreedByEach * 3 / 2;
  EXPECT_TRUE(eventually([&] { return resident_bytes() + kBack < kept; }, 10s))
      << "resident " << (resident_bytes() >> 20) << " MiB, " << (kept >> 20) << " MiB before";
  core::keep_freed_memory_for_reuse();
}

}  // namespace
}  // namespace ondrel::testing
