#include "cli/ticker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondrel::cli {

Ticker::Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
    : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<bool> Ticker::tick() {
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Advanced only after the wait completed, so a cancelled tick is still due next time.
  if (ec) co_return false;
  next_ += period_;
  co_return true;
}

}  // namespace ondrel::cli
