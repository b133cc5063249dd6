#pragma once
// Shared set-up of the Claude tests: the adapter tests' set-up (a temporary HOME, the fake
// tool first on PATH, a runtime) with the fake tool as `claude`, and short time limits.

#include <chrono>

#include "cli/claude/run.h"
#include "cli/text_channel.h"
#include "support/adapter_test.h"

namespace ondrel::cli::claude {

class ClaudeTest : public testing::AdapterTest {
 protected:
  ClaudeTest() : AdapterTest({"claude"}) {}

  // One scenario rule for every call, written as JSON text.
  void rule(std::string_view text) { tools_.set_rule(json::parse(text)); }

  static ClaudeTimings short_timings() {
    ClaudeTimings t;
    t.early_exit_wait = std::chrono::milliseconds(2000);
    t.auth_status_limit = std::chrono::milliseconds(10000);
    t.exit_wait_after_output = std::chrono::milliseconds(400);
    t.snapshot_tick = std::chrono::milliseconds(10000);
    return t;
  }
};

}  // namespace ondrel::cli::claude

namespace ondrel::cli::claude {

// One message as the consumer saw it, with the time since the run started.
struct Received {
  std::string text;
  std::chrono::milliseconds at;
};

// Receives until the channel ends, noting when each message came.
inline boost::asio::awaitable<std::vector<Received>> receive_all(TextReceiver receiver,
                                                                 std::chrono::steady_clock::time_point start) {
  std::vector<Received> out;
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) break;
    out.push_back({std::move(*message), std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)});
  }
  co_return out;
}

// The same for a growth channel: each message as the snapshot the receiver rebuilds with it.
inline boost::asio::awaitable<std::vector<Received>> receive_all(GrowthReceiver receiver,
                                                                 std::chrono::steady_clock::time_point start) {
  std::vector<Received> out;
  std::string text;
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) break;
    apply_growth(text, std::move(*message));
    out.push_back({text, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)});
  }
  co_return out;
}

}  // namespace ondrel::cli::claude
