#pragma once
// Whether the calling coroutine has been cancelled; once it has, its next wait throws, so a
// coroutine that must end quietly asks first.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace ondrel::core {

inline boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace ondrel::core
