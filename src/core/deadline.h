#pragma once
// The one clock of every time limit: a monotonic instant, immune to wall-clock changes.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ondrel::core {

using Deadline = std::chrono::steady_clock::time_point;

// now + `limit`.
inline Deadline deadline_after(std::chrono::steady_clock::duration limit) {
  return std::chrono::steady_clock::now() + limit;
}

// now + `limit_ms` milliseconds, for limits that come as unsigned counts; a limit beyond ten
// years stands for "no limit" and is clamped so that it cannot overflow the clock.
inline Deadline deadline_after_ms(std::uint64_t limit_ms) {
  constexpr std::uint64_t kMaxMs = 1000ull * 60 * 60 * 24 * 365 * 10;
  using std::chrono::milliseconds;
  return deadline_after(milliseconds(static_cast<milliseconds::rep>(std::min(limit_ms, kMaxMs))));
}

}  // namespace ondrel::core
