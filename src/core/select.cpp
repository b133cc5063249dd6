#include "core/select.h"

#include <boost/asio/as_tuple.hpp>

namespace ondrel::core {

namespace detail {

bool race_coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace detail

boost::asio::awaitable<void> sleep_until(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace ondrel::core
