#pragma once
// Racing asynchronous operations: the first of two, or an operation against a deadline.
//
// The operation that completes first wins, whether it returned or threw; the other is cancelled
// (per-operation cancellation) and its outcome discarded. When both are ready at the same
// moment, the first operation wins. An exception of the winner is rethrown. Both run on the
// caller's executor, and the caller resumes only once the loser has finished its cancellation;
// a cancellation of the caller cancels both.
//
// A loser that throws when cancelled costs an unwinding at every race it loses, so the waits
// that lose on the normal paths complete by value instead: sleep_until, the timers, reads and
// waits with error-code completions.
//
// The caller's executor runs one handler at a time (core/runtime.h): the race needs no strand
// of its own. Asio's awaitable operators (`||`) are not used: with them a failing operation
// leaves the caller waiting for the other one.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/cancellation.h"
#include "core/deadline.h"

// g++ 12 misreports Asio's coroutine-frame allocator as a new/delete mismatch in these
// templates (a known false positive with inlined awaitable frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ondrel::core {

namespace detail {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_wrap(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// The outcome of the first of `a` and `b` to complete: index 0 for `a`, 1 for `b`; a void
// operation's value is std::monostate.
template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> first_of(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  // `a` is started first, so of two that are ready at once `a` completes first.
  auto [order, error_a, value_a, error_b, value_b] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::race_wrap(std::move(a)), asio::deferred),
                                                       asio::co_spawn(ex, detail::race_wrap(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return Result(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return Result(std::in_place_index<1>, std::move(*value_b));
}

// Sleeps until `deadline` (returns at once when it has passed): true then, false when it was
// cancelled first. Never throws for a cancellation.
boost::asio::awaitable<bool> sleep_until(Deadline deadline);

// `op`'s value, or none when `deadline` comes first (then `op` is cancelled). For a void `op`:
// true when it completed in time. A cancellation of the caller that the wait for the deadline
// sees first throws boost::system::system_error (operation_aborted), as the wait once did.
template <typename T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(
    boost::asio::awaitable<T> op, Deadline deadline) {
  auto timer = sleep_until(deadline);
  auto result = co_await first_of(std::move(op), std::move(timer));
  if (result.index() == 1 && !std::get<1>(result)) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
  }
}

#pragma GCC diagnostic pop

}  // namespace ondrel::core
