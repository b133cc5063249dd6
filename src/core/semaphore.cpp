#include "core/semaphore.h"

#include <boost/system/system_error.hpp>

#include "core/detail/wait_queue.h"

namespace ondrel::core {

namespace detail {

struct SemaphoreState {
  mutable std::mutex mutex;
  std::size_t free = 0;         // permits nobody holds or has been promised
  std::size_t handed_over = 0;  // permits promised to woken waiters that have not resumed yet
  std::size_t waiting = 0;
  WaitQueue waiters;

  void give_back() {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (auto w = waiters.pop()) {
      ++handed_over;
      wake.add(std::move(w));
    } else {
      ++free;
    }
  }
};

}  // namespace detail

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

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

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->free = permits;
}

std::optional<Permit> FifoSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

boost::asio::awaitable<Permit> FifoSemaphore::acquire() {
  auto state = state_;
  auto* s = state.get();
  {
    std::lock_guard lock(s->mutex);
    ++s->waiting;
  }
  // Both roads (free at once, or woken by give_back) leave one permit in `handed_over`.
  auto ec = co_await detail::park(state, s->mutex, s->waiters, [s] {
    if (s->free == 0 || !s->waiters.empty()) return false;
    --s->free;
    ++s->handed_over;
    return true;
  });
  std::lock_guard lock(s->mutex);
  --s->waiting;
  if (ec) throw boost::system::system_error(ec);
  --s->handed_over;
  co_return Permit(std::move(state));
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

}  // namespace ondrel::core
