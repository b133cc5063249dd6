/*
 * Runs the HTTP server with the setup routes inside the test process, with fake tools and a task
 * clock that moves only on request. The constructor binds the listener, queues its serving
 * coroutine and then starts the threads, so requests can follow at once. `get` and `post` build on
 * `send` and expect a 200 reply in JSON; `start` and `wait_finished` use them to follow a task
 * from its id to its end.
 */
#include "cli_setup/setup_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/handlers/setup.h"
#include "server/http/listener.h"
#include "server/http/router.h"

namespace ondrel::testing {

using namespace std::chrono_literals;

cli::setup::SetupConfig short_limits() {
  cli::setup::SetupConfig config;
  config.install_limit = 1500ms;
  config.login_attempts = 5;
  config.login_poll_interval = 100ms;
  config.status_limit = 1000ms;
  config.logout_limit = 1000ms;
  return config;
}

SetupServer::SetupServer(std::initializer_list<std::string> tools, cli::setup::SetupConfig config, bool restricted)
    : tools_(tools),
      now_(std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{} +
                                                                                 100000h)),
      store_(std::make_shared<cli::setup::SetupStore>([now = now_] { return now->load(); })) {
  // Limits the lookup to the fake tools' folder, so a tool installed on the machine cannot be
  // found by accident.
  if (restricted) {
    config.find_program = [bin = tools_.bin()](std::string_view name) -> std::optional<std::filesystem::path> {
      auto candidate = bin / name;
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec)) return candidate;
      return std::nullopt;
    };
  }
  server::Services services;
  // A copy of the store is a handle on the same tasks, so what the routes change shows through
  // `store_` as well.
  services.setup = *store_;
  server::Handlers handlers;
  server::set_setup_handlers(handlers, std::move(config));

  server::ServerConfig server_config;
  // Port 0 lets the system pick a free port; the real number is read back after the bind.
  server_config.port = 0;
  auto router = std::make_shared<const server::Router>(std::move(handlers), std::move(services));
  auto listener = server::Listener::bind(io_.get_executor(), server_config, router);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error());
  port_ = (*listener)->port();
  auto serving = *listener;
  // Queued before the threads start, because `run()` returns as soon as the context has no work.
  boost::asio::co_spawn(io_, [serving]() { return serving->serve(); }, boost::asio::detached);
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

// `stop()` makes `run()` return even with the server still waiting; the joins must come before the
// members the threads use are destroyed.
SetupServer::~SetupServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Load and store are two steps, so advance from one thread at a time. Moving by 601 s makes a task
// that has just ended due for removal at the next look-up.
void SetupServer::advance_clock(std::chrono::seconds by) { now_->store(now_->load() + by); }

RawResponse SetupServer::send(std::string_view method, std::string_view target, std::string_view body) {
  HttpClient client(port_, 30s);
  const std::string_view headers = method == "POST" ? "Content-Type: application/json\r\n" : "";
  client.send(http_request(method, target, headers, body, method == "POST"));
  return client.read_response();
}

namespace {

// Parses without exceptions, so a malformed body is recorded as a test failure. Replies with
// another status are for `send`.
json parse_reply(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  auto value = json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

}  // namespace

json SetupServer::get(std::string_view target) { return parse_reply(send("GET", target)); }

json SetupServer::post(std::string_view target, std::string_view body) { return parse_reply(send("POST", target, body)); }

std::string SetupServer::start(std::string_view route, std::string_view cli) {
  json reply = post(route, cli_body(cli));
  EXPECT_TRUE(reply.contains("setupId")) << reply.dump();
  return reply.value("setupId", std::string());
}

// The limit runs on the real clock, so `advance_clock` does not shorten it. The task is fetched
// before the limit is checked, and on a timeout the last state is still returned. A reply without
// a status counts as finished.
json SetupServer::wait_finished(const std::string& id, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json task;
  while (true) {
    task = get("/cli/setup/" + id);
    if (task.value("status", std::string()) != "running") return task;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "task still running: " << task.dump();
      return task;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string cli_body(std::string_view cli) { return json{{"cli", cli}}.dump(); }

}  // namespace ondrel::testing
