#pragma once
// A counting semaphore whose waiters are served strictly in arrival order: a MemoryBudget of
// `permits` units, each Permit one of them.
//
// FifoSemaphore is a cheap shared handle (copies refer to the same semaphore). A freed permit
// goes straight to the first waiter; try_acquire never takes a permit while anyone waits.
// A waiting acquire() honours per-operation cancellation: a cancelled waiter leaves the queue,
// and a permit handed to a waiter that was cancelled at the same moment is given back when the
// Permit it produced is destroyed, so no permit is ever lost. acquire_or_cancelled completes
// by value, so that a wait that loses a race on a normal path costs no unwinding.
//
// Thread-safety: every member of FifoSemaphore and Permit is safe to call from any thread;
// a single Permit object is not to be used from two threads at once.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/memory_budget.h"

namespace ondrel::core {

// One permit, owned by whoever holds this object; given back when it is destroyed or
// release()d. Move-only; a moved-from Permit holds nothing.
class Permit {
 public:
  Permit() = default;

  explicit operator bool() const { return share_.bytes() != 0; }
  // Gives the permit back now; idempotent.
  void release() { share_.release(); }

 private:
  friend class FifoSemaphore;
  explicit Permit(MemoryShare share) : share_(std::move(share)) {}
  MemoryShare share_;
};

class FifoSemaphore {
 public:
  // At least one permit (none would never serve anyone).
  explicit FifoSemaphore(std::size_t permits);

  // A permit when one is free and nobody waits; none otherwise. Never waits.
  std::optional<Permit> try_acquire();
  // Waits for a permit in arrival order. Throws boost::system::system_error
  // (operation_aborted) when cancelled while waiting.
  boost::asio::awaitable<Permit> acquire();
  // The same; none when cancelled while waiting.
  boost::asio::awaitable<std::optional<Permit>> acquire_or_cancelled();

  // Permits free right now (not counting those on their way to a waiter).
  std::size_t available() const;
  // Coroutines waiting right now.
  std::size_t waiting() const;

 private:
  MemoryBudget permits_;
};

}  // namespace ondrel::core
