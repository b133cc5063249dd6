#include "core/memory_budget.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/detail/wait_queue.h"

namespace ondrel::core {

namespace detail {

struct BudgetState {
  explicit BudgetState(std::uint64_t total_bytes) : total(total_bytes) {}

  mutable std::mutex mutex;
  const std::uint64_t total;
  std::uint64_t held = 0;  // granted, including grants whose waiter has not resumed yet
  WaitQueue waiting;       // in arrival order, each waiting for its `units`

  // Whether `bytes` may be granted now, ignoring the queue: a request larger than the whole
  // budget goes when nothing is held.
  bool fits(std::uint64_t bytes) const { return held == 0 || (bytes <= total && held + bytes <= total); }

  // Grants `bytes` when nobody waits and they fit (under the mutex).
  bool take(std::uint64_t bytes) {
    if (!waiting.empty() || !fits(bytes)) return false;
    held += bytes;
    return true;
  }

  // Grants the requests at the front of the queue that fit now (under the mutex).
  void grant_waiting(Wakeups& wake) {
    while (const Waiter* first = waiting.front()) {
      if (!fits(first->units)) return;
      held += first->units;
      wake.add(waiting.pop());
    }
  }

  void give_back(std::uint64_t bytes) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    held -= bytes;
    grant_waiting(wake);
  }
};

}  // namespace detail

MemoryShare::MemoryShare(MemoryShare&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryShare& MemoryShare::operator=(MemoryShare&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryShare::~MemoryShare() { release(); }

void MemoryShare::release() {
  if (auto state = std::move(state_)) state->give_back(std::exchange(bytes_, 0));
}

MemoryBudget::MemoryBudget(std::uint64_t total_bytes) : state_(std::make_shared<detail::BudgetState>(total_bytes)) {}

boost::asio::awaitable<MemoryShare> MemoryBudget::acquire(std::uint64_t bytes) {
  auto share = co_await acquire_or_cancelled(bytes);
  if (!share) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*share);
}

boost::asio::awaitable<std::optional<MemoryShare>> MemoryBudget::acquire_or_cancelled(std::uint64_t bytes) {
  if (bytes == 0) co_return MemoryShare();
  auto state = state_;
  auto* s = state.get();
  // Granted either at once or by give_back, before the wait completes; a request that leaves
  // the queue can let those behind it on.
  auto ec = co_await detail::park(
      state, s->mutex, s->waiting, [s, bytes] { return s->take(bytes); }, bytes,
      [s](detail::Wakeups& wake) { s->grant_waiting(wake); });
  if (ec) co_return std::nullopt;
  co_return MemoryShare(std::move(state), bytes);
}

std::optional<MemoryShare> MemoryBudget::try_acquire(std::uint64_t bytes) {
  if (bytes == 0) return MemoryShare();
  std::lock_guard lock(state_->mutex);
  if (!state_->take(bytes)) return std::nullopt;
  return MemoryShare(state_, bytes);
}

std::uint64_t MemoryBudget::total() const { return state_->total; }

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace ondrel::core
