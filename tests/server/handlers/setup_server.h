#pragma once
// The setup routes of the agent's server under test (support/server/agent_server.h) with the
// fake tool on PATH under the names a test asks for, short limits, and a setup store on a
// clock the test moves by hand. A restricted program lookup (only the fake bin folder) stands
// in for a machine without npm or a tool.

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "cli/setup/setup_config.h"
#include "cli/setup/setup_store.h"
#include "core/json.h"
#include "support/fake_tool.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {

// Short limits for tests: 5 status tests 100 ms apart, 1.5 s for npm, 1 s per status or
// sign-out command.
cli::setup::SetupConfig short_limits();

class SetupServer {
 public:
  // `tools`: the fake tools put on PATH. `restricted`: find programs only in their folder.
  SetupServer(std::initializer_list<std::string> tools, cli::setup::SetupConfig config = short_limits(),
              bool restricted = false);
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  const TempHome& home() const { return server_.home(); }
  FakeTools& tools() { return tools_; }
  cli::setup::SetupStore& store() { return *store_; }

  // The store's clock: it stands still until moved.
  void advance_clock(std::chrono::seconds by);

  RawResponse send(std::string_view method, std::string_view target) { return server_.send(method, target); }
  json get(std::string_view target) { return server_.get(target); }
  json post(std::string_view target, std::string_view body) { return server_.post(target, body); }

  // POST {"cli": cli} to `route`; the setupId (the test fails when there is none).
  std::string start(std::string_view route, std::string_view cli);
  // Polls GET /cli/setup/<id> until the task is no longer "running" (at most `limit`, which
  // only a hung task reaches: a loaded machine can stretch a task of many tool runs a lot).
  json wait_finished(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  FakeTools tools_;
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now_;
  std::shared_ptr<cli::setup::SetupStore> store_;
  AgentServer server_;  // stopped before the tools go
};

// A body {"cli": value}.
std::string cli_body(std::string_view cli);

}  // namespace ondrel::testing
