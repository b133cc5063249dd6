/*
 * Polls a condition against the steady clock, which changes to the system time do not affect.
 */
#include "support/eventually.h"

#include <thread>

#include "support/fake_tool.h"

namespace ondrel::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // The clock is read only between calls, so a slow done() can overrun the limit.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return !process_alive(pid); }, limit);
}

}  // namespace ondrel::testing
