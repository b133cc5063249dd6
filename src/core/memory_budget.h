#pragma once
// A budget of bytes that work takes a share of before it allocates them, so that the memory
// held by work of one kind at a time stays bounded however much of it comes at once. It is
// also the queue beneath FifoSemaphore (a budget of permits, one unit each).
//
// MemoryBudget is a cheap shared handle (copies refer to the same budget). Requests are served
// strictly in arrival order: a request waits while the shares held leave too little room for
// it, and nobody behind it overtakes it. A request larger than the whole budget is served
// when nothing else is held, and then alone. Waiting suspends the coroutine, never a thread.
// A waiting acquire() honours per-operation cancellation: a cancelled request leaves the
// queue (letting those behind it on), and a share granted at the same moment is given back
// when the MemoryShare it produced is destroyed.
//
// Thread-safety: every member of MemoryBudget and MemoryShare is safe to call from any
// thread; a single MemoryShare object is not to be used from two threads at once.

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace ondrel::core {

namespace detail {
struct BudgetState;
}

// Bytes of a budget, held by whoever holds this object; given back when it is destroyed or
// release()d. Move-only; a moved-from share holds nothing.
class MemoryShare {
 public:
  MemoryShare() = default;
  MemoryShare(MemoryShare&& other) noexcept;
  MemoryShare& operator=(MemoryShare&& other) noexcept;
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;
  ~MemoryShare();

  std::uint64_t bytes() const { return bytes_; }
  // Gives the bytes back now; idempotent.
  void release();

 private:
  friend class MemoryBudget;
  MemoryShare(std::shared_ptr<detail::BudgetState> state, std::uint64_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}
  std::shared_ptr<detail::BudgetState> state_;
  std::uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total_bytes);

  // Waits until `bytes` fit (or, for more than the whole budget, until nothing is held) in
  // arrival order. Throws boost::system::system_error (operation_aborted) when cancelled while
  // waiting. A request of 0 bytes is granted at once.
  boost::asio::awaitable<MemoryShare> acquire(std::uint64_t bytes);
  // The same; none when cancelled while waiting, so that a wait that loses a race on a normal
  // path costs no unwinding.
  boost::asio::awaitable<std::optional<MemoryShare>> acquire_or_cancelled(std::uint64_t bytes);
  // The share when `bytes` fit now and nobody waits; none otherwise. Never waits.
  std::optional<MemoryShare> try_acquire(std::uint64_t bytes);

  std::uint64_t total() const;
  // Bytes held right now (granted shares not yet given back).
  std::uint64_t held() const;
  // Requests waiting right now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace ondrel::core
