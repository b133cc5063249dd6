/*
 * Forwards each request to a memory budget as one unit and wraps the share it gets in a Permit.
 */
#include "core/semaphore.h"

#include <stdexcept>
#include <utility>

namespace ondrel::core {

namespace {
std::size_t at_least_one(std::size_t permits) {
  if (permits == 0) throw std::invalid_argument("a semaphore needs at least one permit");
  return permits;
}
}  // namespace

// The check runs inside the initialiser, so a count of zero throws before the budget is built.
FifoSemaphore::FifoSemaphore(std::size_t permits) : permits_(at_least_one(permits)) {}

std::optional<Permit> FifoSemaphore::try_acquire() {
  auto share = permits_.try_acquire(1);
  if (!share) return std::nullopt;
  return Permit(std::move(*share));
}

boost::asio::awaitable<Permit> FifoSemaphore::acquire() { co_return Permit(co_await permits_.acquire(1)); }

boost::asio::awaitable<std::optional<Permit>> FifoSemaphore::acquire_or_cancelled() {
  auto share = co_await permits_.acquire_or_cancelled(1);
  if (!share) co_return std::nullopt;
  co_return Permit(std::move(*share));
}

std::size_t FifoSemaphore::available() const {
  // Derived from the budget on each call: 4 permits with 3 held give 1.
  return static_cast<std::size_t>(permits_.total() - permits_.held());
}

std::size_t FifoSemaphore::waiting() const { return permits_.waiting(); }

}  // namespace ondrel::core
