#include "core/semaphore.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/detail/wait_queue.h"

namespace ondrel::core {

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : total(permits) {}

  mutable std::mutex mutex;
  const std::size_t total;
  std::size_t held = 0;  // granted, including grants whose waiter has not resumed yet
  WaitQueue waiting;     // in arrival order

  // Grants one when nobody waits and one is free (under the mutex).
  bool take() {
    if (!waiting.empty() || held >= total) return false;
    ++held;
    return true;
  }

  // Grants the waiters at the front of the queue while permits are free (under the mutex).
  void grant_waiting(Wakeups& wake) {
    while (held < total && !waiting.empty()) {
      ++held;
      wake.add(waiting.pop());
    }
  }

  void give_back() {
    Wakeups wake;
    std::lock_guard lock(mutex);
    --held;
    grant_waiting(wake);
  }
};

}  // namespace detail

namespace {
std::size_t at_least_one(std::size_t permits) {
  if (permits == 0) throw std::invalid_argument("a semaphore needs at least one permit");
  return permits;
}
}  // namespace

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

FifoSemaphore::FifoSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(at_least_one(permits))) {}

std::optional<Permit> FifoSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->take()) return std::nullopt;
  return Permit(state_);
}

boost::asio::awaitable<Permit> FifoSemaphore::acquire() {
  auto permit = co_await acquire_or_cancelled();
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*permit);
}

boost::asio::awaitable<std::optional<Permit>> FifoSemaphore::acquire_or_cancelled() {
  auto state = state_;
  auto* s = state.get();
  // Granted either at once or by give_back, before the wait completes; a waiter that leaves
  // the queue can let those behind it on.
  auto ec = co_await detail::park(
      state, s->mutex, s->waiting, [s] { return s->take(); }, 1,
      [s](detail::Wakeups& wake) { s->grant_waiting(wake); });
  if (ec) co_return std::nullopt;
  co_return Permit(std::move(state));
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->total - state_->held;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace ondrel::core
