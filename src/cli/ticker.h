#pragma once
// A periodic timer whose first tick fires at once. Ticks keep to a fixed grid (start + n *
// period); a tick missed while the owner was busy fires at once when next awaited.
//
// Thread-safety: one coroutine at a time. tick() honours per-operation cancellation and
// completes by value then, so it can be raced with first_of at no unwinding's cost.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/deadline.h"

namespace ondrel::cli {

class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period);

  // Waits for the next tick: true; false when cancelled first (the tick is still due).
  boost::asio::awaitable<bool> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  core::Deadline next_;
};

}  // namespace ondrel::cli
