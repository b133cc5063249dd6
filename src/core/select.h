#pragma once
// Racing asynchronous operations: the first of two, or an operation against a deadline.
//
// The operation that completes first wins, whether it returned or threw; the other is cancelled
// (per-operation cancellation) and its outcome discarded. When both are ready at the same
// moment, which one wins is chosen at random (the two are started in a random order).
// An exception of the winner is rethrown. Both run on the caller's executor, and the caller
// resumes only once the loser has finished its cancellation.
//
// Use these rather than Asio's awaitable operators (`||`, `&&`): on our multi-threaded
// io_context those can run their group's set-up and completion on two threads at once and
// crash; and with `||` a failing operation leaves the caller waiting for the other one.

#include <array>
#include <memory>
#include <mutex>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "core/detail/wait_queue.h"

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

bool race_coin();

// One race: both operations run on a strand of their own, so that Asio's parallel group and
// the cancellation it sends never run on two threads at once (on a multi-threaded io_context
// they otherwise can, and crash). The caller waits on `done`; a cancellation of the caller is
// passed to the race, which then ends promptly, and the caller resumes only after that.
struct RaceControl : std::enable_shared_from_this<RaceControl> {
  explicit RaceControl(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // strand only
  bool finished = false;                    // strand only
  std::mutex mutex;
  bool done = false;  // (mutex)
  WaitQueue waiter;   // (mutex)

  // From any thread: cancels the race unless it has finished.
  void cancel();
  // On the strand, once the race has its outcome.
  void complete();
};

// Waits for `control` to complete; cancelling this wait cancels the race instead.
boost::asio::awaitable<void> await_race(std::shared_ptr<RaceControl> control);

template <typename Result>
struct RaceState : RaceControl {
  using RaceControl::RaceControl;
  std::optional<Result> result;
  std::exception_ptr error;
};

template <typename A, typename B>
boost::asio::awaitable<void> run_race(std::shared_ptr<RaceState<std::variant<RaceValue<A>, RaceValue<B>>>> state,
                                      boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto wa = race_wrap(std::move(a));
  auto wb = race_wrap(std::move(b));
  if (race_coin()) {
    auto [order, ea, ra, eb, rb] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wa), asio::deferred),
                                                         asio::co_spawn(ex, std::move(wb), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (ea) state->error = ea; else state->result.emplace(std::in_place_index<0>, std::move(*ra));
    } else {
      if (eb) state->error = eb; else state->result.emplace(std::in_place_index<1>, std::move(*rb));
    }
  } else {
    auto [order, eb, rb, ea, ra] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wb), asio::deferred),
                                                         asio::co_spawn(ex, std::move(wa), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) {
      if (ea) state->error = ea; else state->result.emplace(std::in_place_index<0>, std::move(*ra));
    } else {
      if (eb) state->error = eb; else state->result.emplace(std::in_place_index<1>, std::move(*rb));
    }
  }
  (void)sizeof(Result);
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
  auto state = std::make_shared<detail::RaceState<Result>>(ex);
  auto race = detail::run_race<A, B>(state, std::move(a), std::move(b));
  asio::co_spawn(state->strand, std::move(race),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   if (e && !state->error) state->error = e;
                   state->complete();
                 }));
  co_await detail::await_race(state);
  // Taken out of the shared state: the strand may drop the state's last reference while the
  // caller still handles the exception, and only the caller should hold it then.
  if (auto error = std::exchange(state->error, nullptr)) std::rethrow_exception(error);
  co_return std::move(*state->result);
}

// Sleeps until `deadline` (returns at once when it has passed).
boost::asio::awaitable<void> sleep_until(Deadline deadline);

// `op`'s value, or none when `deadline` comes first (then `op` is cancelled). For a void `op`:
// true when it completed in time.
template <typename T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(
    boost::asio::awaitable<T> op, Deadline deadline) {
  auto timer = sleep_until(deadline);
  auto result = co_await first_of(std::move(op), std::move(timer));
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
  }
}

#pragma GCC diagnostic pop

}  // namespace ondrel::core
