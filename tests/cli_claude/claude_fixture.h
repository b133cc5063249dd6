#pragma once
// Shared set-up of the Claude tests: a temporary HOME, the fake tool installed as `claude`
// first on PATH, a runtime to drive the coroutines, and short time limits.

#include <chrono>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/claude/run.h"
#include "cli/text_channel.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/fake_tool.h"
#include "support/temp_home.h"

namespace ondrel::cli {

inline void PrintTo(const CLIError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const CLIResult& r, std::ostream* os) {
  *os << "{response: \"" << r.response << "\", session_id: " << r.session_id.value_or("<none>")
      << ", model: " << r.model.value_or("<none>") << "}";
}

}  // namespace ondrel::cli

namespace ondrel::cli::claude {

class ClaudeTest : public ::testing::Test {
 protected:
  ClaudeTest() { core::ignore_sigpipe(); }

  // One scenario rule for every call, written as JSON text.
  void rule(std::string_view text) { tools_.set_rule(json::parse(text)); }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  // Polls until the process is gone; false when it is still there after `limit`.
  static bool gone_within(int pid, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (testing::process_alive(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static ClaudeTimings short_timings() {
    ClaudeTimings t;
    t.early_exit_wait = std::chrono::milliseconds(2000);
    t.auth_status_limit = std::chrono::milliseconds(500);
    t.exit_wait_after_output = std::chrono::milliseconds(400);
    t.snapshot_tick = std::chrono::milliseconds(10000);
    return t;
  }

  testing::TempHome home_;
  testing::FakeTools tools_{"claude"};
  core::Runtime runtime_{2};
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

}  // namespace ondrel::cli::claude
