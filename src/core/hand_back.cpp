#include "core/hand_back.h"

namespace ondrel::core::detail {

boost::asio::execution_context::id PendingHandBacks::id;

void PendingHandBacks::begin() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void PendingHandBacks::end() {
  // Notified under the lock: the destruction that waits cannot go ahead before this returns.
  std::lock_guard lock(mutex_);
  if (--pending_ == 0) idle_.notify_all();
}

void PendingHandBacks::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace ondrel::core::detail
