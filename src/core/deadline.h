#pragma once
// The one clock of every time limit: a monotonic instant, immune to wall-clock changes.

#include <chrono>

namespace ondrel::core {

using Deadline = std::chrono::steady_clock::time_point;

// now + `limit`. A limit beyond ten years stands for "no limit" and is clamped, in its own
// unit, so that it can overflow neither the conversion nor the clock.
template <typename Rep, typename Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> limit) {
  constexpr std::chrono::hours kLongest{24 * 365 * 10};
  const auto now = std::chrono::steady_clock::now();
  if (limit > kLongest) return now + kLongest;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

}  // namespace ondrel::core
