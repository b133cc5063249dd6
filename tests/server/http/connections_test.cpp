// Connection-level behaviour: the start lines and the bind error of a second copy, many
// idle connections beside a served one, and the idle time limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "echo_handlers.h"
#include "server/http/connection_table.h"
#include "server/start_server.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/server/test_server.h"
#include "support/temp_home.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartServer, StartLinesThenServes) {
  auto dir = make_temp_dir("ondrel-http-log");
  ASSERT_TRUE(core::open_log_file(dir / "ondrel.log"));
  boost::asio::io_context io;
  server::ServerConfig config;
  config.port = 0;
  ::testing::internal::CaptureStdout();
  boost::asio::co_spawn(io, server::start_server(echo_routes(), config), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  std::string log;
  for (int i = 0; i < 200 && log.find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = read_text(dir / "ondrel.log");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Ondrel HTTP server starting on port 0\n");
  EXPECT_NE(log.find("[INFO] [server] Ondrel HTTP server starting on port 0\n"), std::string::npos) << log;
  auto at = log.find("listening on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 30)));
  EXPECT_GT(port, 0);
  EXPECT_LT(log.find("starting on port"), at);  // the start line comes first

  HttpClient client(port);
  client.send(http_request("GET", "/health"));
  EXPECT_EQ(client.read_response().status, 200);
  io.stop();
  runner.join();
  core::close_log_file();
  std::filesystem::remove_all(dir);
}

TEST(StartServer, SecondCopyReportsTheBindErrorAndTheFirstServesOn) {
  TestServer first(echo_routes());
  server::ServerConfig config;
  config.port = first.port();
  boost::asio::io_context io;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, server::start_server(echo_routes(), config), boost::asio::detached);
  io.run();  // returns: the task ended after the bind failure
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string port = std::to_string(first.port());
  EXPECT_EQ(out, "Ondrel HTTP server starting on port " + port + "\n");
  EXPECT_EQ(err, "error binding to 127.0.0.1:" + port + ": Address already in use (os error 98)\n");

  HttpClient client(first.port());
  client.send(http_request("GET", "/health"));
  EXPECT_EQ(client.read_response().status, 200);
}

TEST(Connections, IdleTimeLimitClosesSilentAndSlowClients) {
  server::ServerConfig config;
  config.idle_timeout = 200ms;
  TestServer server(echo_routes(), config);
  HttpClient silent(server.port());
  HttpClient slow(server.port());
  slow.send("GET /health HTTP/1.1\r\nHost: loc");  // a head that never ends
  EXPECT_TRUE(silent.closed_by_peer(3s));
  EXPECT_TRUE(slow.closed_by_peer(3s));

  HttpClient kept(server.port());  // after a reply the limit starts again
  kept.send(http_request("GET", "/health"));
  EXPECT_EQ(kept.read_response().status, 200);
  EXPECT_TRUE(kept.closed_by_peer(3s));
}

// A request that has begun must keep coming: no byte of its head or its body for the read
// idle limit ends the connection, well before the limits of the whole head or body; a body
// whose bytes keep coming, slowly, is read to its end.
TEST(Connections, ARequestThatStallsInItsHeadOrBodyIsEndedAtTheIdleLimit) {
  server::ServerConfig config;
  config.idle_timeout = 30s;
  config.body_timeout = 30s;
  config.read_idle_timeout = 200ms;
  TestServer server(echo_routes(), config);
  const std::string body = R"({"enabled":true})";
  const std::string head = "POST /autostart HTTP/1.1\r\nHost: 127.0.0.1:21212\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string stalls[] = {head.substr(0, 20), head + body.substr(0, 5)};
  for (const std::string& sent : stalls) {
    SCOPED_TRACE(sent);
    HttpClient stalled(server.port());
    stalled.send(sent);
    EXPECT_TRUE(stalled.closed_by_peer(3s));
  }

  HttpClient slow(server.port());
  const std::string whole = head + body;
  const auto started = std::chrono::steady_clock::now();
  for (char byte : whole) {
    slow.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(std::chrono::steady_clock::now() - started, config.read_idle_timeout * 5);
  RawResponse reply = slow.read_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)["body"], json::parse(body));
}

// The bodies being received share one budget: a body that finds no room waits while another
// comes in; past the idle limit of waiting it is refused as too large, and the room is there
// again for the next once the first has gone.
TEST(Connections, BodiesBeingReceivedShareOneBudget) {
  server::ServerConfig config;
  config.read_idle_timeout = 500ms;
  config.body_budget = core::MemoryBudget(1000);
  TestServer server(echo_routes(), config);
  auto request = [](std::size_t length) {
    return "POST /autostart HTTP/1.1\r\nHost: 127.0.0.1:21212\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string padded = R"({"pad":")" + std::string(800 - 10, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 800u);

  // The first holds 800 of the 1000 bytes, its body trickling in.
  HttpClient holder(server.port());
  holder.send(request(padded.size()) + padded.substr(0, 100));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t i = 100; i < 700 && !stop; ++i) {
      holder.send(padded.substr(i, 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  // The holder has its room (copies of the config share the budget).
  ASSERT_TRUE(eventually([&] { return config.body_budget.held() == padded.size(); }));

  HttpClient refused(server.port());
  refused.send(request(padded.size()) + padded);
  RawResponse reply = refused.read_response();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "The request payload is too large");
  stop = true;
  trickle.join();

  // The holder stops sending: the idle limit ends it and its room comes back.
  EXPECT_TRUE(holder.closed_by_peer(5s));
  HttpClient next(server.port());
  next.send(request(padded.size()) + padded);
  EXPECT_EQ(next.read_response().status, 200);
}

TEST(Connections, TheBoundLeavesAQuarterOfTheDescriptorsAndAtLeast256) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1024, 768}, {4096, 3072}, {524288, 393216}, {512, 256}, {300, 44}, {272, 16}, {0, 16}};
  for (const auto& [soft, bound] : cases) EXPECT_EQ(server::connection_limit_for(soft), bound) << soft;
}

// At the bound a new connection closes the one idle the longest and is served.
TEST(Connections, PastTheBoundTheLongestIdleMakesRoom) {
  server::ServerConfig config;
  config.max_connections = 4;
  std::atomic<int> idle_turns{0};
  config.on_idle = [&] { ++idle_turns; };
  TestServer server(echo_routes(), config);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 4; ++i) {  // idle one after another, after a reply each
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    clients.back()->send(http_request("GET", "/jobs/a"));
    ASSERT_EQ(clients.back()->read_response().status, 200);
    // Its session goes back to waiting for a head on a thread of its own (each connection
    // turns idle once before its request and once after its reply): wait for it, so that the
    // order they turn idle in is the order they were served in.
    ASSERT_TRUE(eventually([&] { return idle_turns == 2 * (i + 1); })) << idle_turns;
  }
  std::vector<std::unique_ptr<HttpClient>> fresh;  // kept open: the table stays full
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fresh.push_back(std::make_unique<HttpClient>(server.port()));
    fresh.back()->send(http_request("GET", "/health"));
    EXPECT_EQ(fresh.back()->read_response().status, 200);
    EXPECT_TRUE(clients[round]->closed_by_peer(3s));
    // The others are still open and served.
    clients[3]->send(http_request("GET", "/jobs/b"));
    EXPECT_EQ(clients[3]->read_response().status, 200);
  }
}

// With every connection in the middle of a request, a new one is refused, not served late;
// once one of them is idle again, there is room.
TEST(Connections, FullOfBusyConnectionsANewOneIsRefused) {
  server::ServerConfig config;
  config.max_connections = 2;
  std::atomic<int> idle_turns{0};
  config.on_idle = [&] { ++idle_turns; };
  TestServer server(echo_routes(), config);
  HttpClient a(server.port()), b(server.port());
  for (HttpClient* busy : {&a, &b}) {
    // The interim reply shows the head was read: the request waits for its body.
    busy->send("POST /import HTTP/1.1\r\nHost: 127.0.0.1:21212\r\nContent-Type: application/json\r\n"
               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    ASSERT_EQ(busy->read_response().status, 100);
  }
  HttpClient refused(server.port());
  EXPECT_TRUE(refused.closed_by_peer(3s));

  const int idle_before = idle_turns;
  a.send("{}");
  EXPECT_EQ(a.read_response().status, 200);
  // Its session goes back to waiting for a head.
  ASSERT_TRUE(eventually([&] { return idle_turns > idle_before; }));
  HttpClient later(server.port());
  later.send(http_request("GET", "/health"));
  EXPECT_EQ(later.read_response().status, 200);
  EXPECT_TRUE(a.closed_by_peer(3s));  // the idle one made room
  b.send("{}");
  EXPECT_EQ(b.read_response().status, 200);
}

// The descriptors this process holds open.
long open_descriptors() {
  std::error_code ec;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Opens `count` connections from a child process (so their descriptors are not ours),
// reports on `ready`, and holds them until `hold` is closed. Only async-signal-safe calls.
[[noreturn]] void hold_connections(std::uint16_t port, int count, int ready, int hold) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    ++opened;
  }
  char byte = opened == count ? 'y' : 'n';
  (void)::write(ready, &byte, 1);
  (void)::read(hold, &byte, 1);
  ::_exit(0);
}

TEST(Connections, TenThousandIdleConnectionsDoNotStopOthers) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory makes the resident size say nothing about a connection's cost";
#endif
  constexpr int kIdle = 10000;
  TestServer server(echo_routes());
  // Warms up the threads and allocator before measuring. It stays open: the server closes a
  // connection when it sees the client leave, which may be after the descriptors are counted.
  HttpClient warm(server.port());
  warm.send(http_request("GET", "/health"));
  ASSERT_EQ(warm.read_response().status, 200);
  long before = resident_kib();
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    hold_connections(server.port(), kIdle, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  const long descriptors_before = open_descriptors();
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');

  // All of them are accepted and idle; a new client is still served at once.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    HttpClient client(server.port(), 5s);
    client.send(http_request("GET", "/jobs/x"));
    EXPECT_EQ(client.read_response().status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The accept loop has reached every waiting connection: the server holds a socket for each.
  EXPECT_TRUE(eventually([&] { return open_descriptors() - descriptors_before >= kIdle; }));
  long per_connection = (resident_kib() - before) * 1024 / kIdle;
  EXPECT_LT(per_connection, 16 * 1024) << "bytes per idle connection";
  RecordProperty("bytes_per_idle_connection", static_cast<int>(per_connection));

  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace ondrel::testing
