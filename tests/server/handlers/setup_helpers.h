#pragma once
// Small helpers shared by the setup route tests.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/eventually.h"
#include "support/fake_tool.h"

namespace ondrel::testing {

// The recorded calls of one fake tool, in order.
inline std::vector<json> calls_of(const FakeTools& tools, const std::string& name) {
  std::vector<json> out;
  for (auto& call : tools.calls())
    if (call["tool"] == name) out.push_back(call);
  return out;
}

// Kills a process a test left running on purpose.
inline void kill_leftover(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace ondrel::testing
