#include "core/select.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>

namespace ondrel::core {

namespace detail {

bool race_coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

void RaceControl::cancel() {
  boost::asio::dispatch(strand, [self = shared_from_this()] {
    if (!self->finished) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void RaceControl::complete() {
  finished = true;
  Wakeups wake;
  std::lock_guard lock(mutex);
  done = true;
  waiter.wake_all(wake);
}

boost::asio::awaitable<void> await_race(std::shared_ptr<RaceControl> control) {
  namespace asio = boost::asio;
  auto fallback = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = make_waiter(std::move(handler), fallback);
    Wakeups wake;
    std::lock_guard lock(control->mutex);
    if (control->done) {
      wake.add(std::move(waiter));
      return;
    }
    control->waiter.push(std::move(waiter));
    // The caller keeps waiting: the race ends promptly once cancelled.
    if (slot.is_connected()) slot.assign([control](asio::cancellation_type) { control->cancel(); });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
}

}  // namespace detail

boost::asio::awaitable<void> sleep_until(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace ondrel::core
