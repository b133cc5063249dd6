#include "core/memory_budget.h"

#include <deque>
#include <utility>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "core/detail/wait_queue.h"

namespace ondrel::core {

namespace detail {

struct BudgetState {
  explicit BudgetState(std::uint64_t total_bytes) : total(total_bytes) {}

  struct Request {
    WaiterPtr waiter;
    std::uint64_t bytes;
  };

  mutable std::mutex mutex;
  const std::uint64_t total;
  std::uint64_t held = 0;       // granted, including grants whose waiter has not resumed yet
  std::deque<Request> waiting;  // in arrival order

  // Whether `bytes` may be granted now, ignoring the queue: a request larger than the whole
  // budget goes when nothing is held.
  bool fits(std::uint64_t bytes) const { return held == 0 || (bytes <= total && held + bytes <= total); }

  // Grants the requests at the front of the queue that fit now (under the mutex).
  void grant_waiting(Wakeups& wake) {
    while (!waiting.empty() && fits(waiting.front().bytes)) {
      held += waiting.front().bytes;
      wake.add(std::move(waiting.front().waiter));
      waiting.pop_front();
    }
  }

  void give_back(std::uint64_t bytes) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    held -= bytes;
    grant_waiting(wake);
  }

  // Takes `waiter` out of the queue when it is still there; a request that leaves can let
  // those behind it on.
  bool withdraw(const Waiter* waiter, Wakeups& wake) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->waiter.get() != waiter) continue;
      waiting.erase(it);
      grant_waiting(wake);
      return true;
    }
    return false;
  }
};

namespace {

// Completes with success once the request of `bytes` is granted (counted in `held`), or with
// operation_aborted when cancelled while queued.
boost::asio::awaitable<boost::system::error_code> wait_for_grant(std::shared_ptr<BudgetState> state,
                                                                 std::uint64_t bytes) {
  namespace asio = boost::asio;
  auto fallback = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = make_waiter(std::move(handler), fallback);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (state->waiting.empty() && state->fits(bytes)) {
      state->held += bytes;
      wake.add(std::move(waiter));
      return;
    }
    state->waiting.push_back({waiter, bytes});
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      slot.assign([state, weak](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        Wakeups woken;
        {
          std::lock_guard inner(state->mutex);
          if (!state->withdraw(w.get(), woken)) return;  // already granted: the share will give it back
        }
        woken.add(std::move(w), asio::error::operation_aborted);
      });
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  co_return ec;
}

}  // namespace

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
  if (bytes == 0) co_return MemoryShare();
  auto state = state_;
  auto ec = co_await detail::wait_for_grant(state, bytes);
  if (ec) throw boost::system::system_error(ec);
  co_return MemoryShare(std::move(state), bytes);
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
