#pragma once
// Small helpers shared by the setup route tests.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/fake_tool.h"

namespace ondrel::testing {

// The recorded calls of one fake tool, in order.
inline std::vector<json> calls_of(const FakeTools& tools, const std::string& name) {
  std::vector<json> out;
  for (auto& call : tools.calls())
    if (call["tool"] == name) out.push_back(call);
  return out;
}

// True once the process is gone (or a zombie) within `limit`.
inline bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Kills a process a test left running on purpose.
inline void kill_leftover(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace ondrel::testing
