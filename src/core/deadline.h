#pragma once
// The one clock of every time limit: a monotonic instant, immune to wall-clock changes.

#include <chrono>

namespace ondrel::core {

using Deadline = std::chrono::steady_clock::time_point;

// now + `limit`.
inline Deadline deadline_after(std::chrono::steady_clock::duration limit) {
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace ondrel::core
