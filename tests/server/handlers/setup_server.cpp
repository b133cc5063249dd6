/*
 * Runs an agent server for the setup route tests, with fake tools, short time limits and a clock
 * the test moves by hand. The constructor passes the limits and a prepared task store into the
 * server's options. Tests then start a task with a POST and poll its status until it leaves
 * "running".
 */
#include "setup_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/handlers/cli_setup.h"
#include "support/eventually.h"
#include "support/script.h"

namespace ondrel::testing {

using namespace std::chrono_literals;

// A sign-in that never succeeds takes at least 5 x 100 ms = 500 ms of pauses, plus the time its
// status commands use.
cli::setup::SetupConfig short_limits() {
  cli::setup::SetupConfig config;
  config.install_limit = 1500ms;
  config.login_attempts = 5;
  config.login_poll_interval = 100ms;
  config.status_limit = 1000ms;
  config.logout_limit = 1000ms;
  return config;
}

namespace {

AgentServer::Options setup_routes(cli::setup::SetupConfig config, std::shared_ptr<cli::setup::SetupStore> store) {
  AgentServer::Options options;
  options.preset = [store](server::Services& services) { services.setup = *store; };
  options.configure = [config = std::move(config)](server::AgentConfig& agent) { agent.setup = config; };
  return options;
}

// Replaces the program lookup so that only the given folder is searched.
cli::setup::SetupConfig restricted_to(cli::setup::SetupConfig config, const std::filesystem::path& bin) {
  config.find_program = programs_in({bin});
  return config;
}

}  // namespace

// Later initialisers read tools_, now_ and store_, so the class must declare these members before
// the ones that use them. The store's clock shares now_ through a shared pointer and sees each
// advance.
SetupServer::SetupServer(std::initializer_list<std::string> tools, cli::setup::SetupConfig config, bool restricted)
    : tools_(tools),
      now_(std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{} +
                                                                                 100000h)),
      store_(std::make_shared<cli::setup::SetupStore>([now = now_] { return now->load(); })),
      server_(setup_routes(restricted ? restricted_to(std::move(config), tools_.bin()) : std::move(config), store_)) {}

void SetupServer::advance_clock(std::chrono::seconds by) { now_->store(now_->load() + by); }

std::string SetupServer::start(std::string_view route, std::string_view cli) {
  json reply = post(route, cli_body(cli));
  EXPECT_TRUE(reply.contains("setupId")) << reply.dump();
  return reply.value("setupId", std::string());
}

// A reply without a status reads as an empty string and also ends the wait. Passing the limit
// records a test failure but still returns the last reply.
json SetupServer::wait_finished(const std::string& id, std::chrono::milliseconds limit) {
  json task;
  bool finished = eventually(
      [&] {
        task = get("/cli/setup/" + id);
        return task.value("status", std::string()) != "running";
      },
      limit);
  if (!finished) ADD_FAILURE() << "task still running: " << task.dump();
  return task;
}

std::string cli_body(std::string_view cli) { return json{{"cli", cli}}.dump(); }

}  // namespace ondrel::testing
