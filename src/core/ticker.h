#pragma once
// A periodic timer whose first tick fires at once. Ticks keep to a fixed grid (start + n *
// period); a tick missed while the owner was busy fires at once when next awaited.
//
// Thread-safety: one coroutine at a time. tick() honours per-operation cancellation (throws
// boost::system::system_error with operation_aborted), so it can be raced with first_of.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/deadline.h"

namespace ondrel::core {

class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period);

  // Waits for the next tick.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  Deadline next_;
};

}  // namespace ondrel::core
