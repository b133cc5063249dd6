/*
 * Waits on a steady timer and reports cancellation by value.
 */
#include "core/select.h"

#include <boost/asio/as_tuple.hpp>

namespace ondrel::core {

boost::asio::awaitable<bool> sleep_until(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // Without as_tuple, a cancelled wait would throw.
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace ondrel::core
