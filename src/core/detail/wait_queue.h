#pragma once
// Internal building block of the async primitives (memory budget and semaphore, channel, task
// join, child exit): a FIFO of coroutines parked until some condition guarded by the
// primitive's own mutex turns true. The one way this code base parks a coroutine.
//
// A parked wait honours per-operation cancellation (so it can be raced with awaitable
// operators): cancelling it takes it out of the queue and completes it with
// operation_aborted. A waiter that was already woken when the cancellation arrives completes
// normally; the caller must then act on the state it finds (nothing is handed over with the
// wake-up itself, so nothing can be lost by a cancelled waiter).
//
// Thread-safety: WaitQueue itself is guarded by the primitive's mutex; park() takes that
// mutex; wake-ups are collected under it and delivered after it is released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ondrel::core::detail {

struct Waiter {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  // Keeps the waiter's executor alive (and its io_context running) while parked.
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  std::uint64_t units = 0;  // what it waits for, in a queue that serves by size (a budget)
};
using WaiterPtr = std::shared_ptr<Waiter>;

// The waiter for the completion handler an async_initiate gives: it completes on the
// handler's own executor, `fallback` (the awaiting coroutine's) when it names none.
template <typename Handler>
WaiterPtr make_waiter(Handler&& handler, const boost::asio::any_io_executor& fallback) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
  return std::make_shared<Waiter>(
      Waiter{boost::asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(handler)),
             boost::asio::make_work_guard(ex)});
}

// Wake-ups collected under the primitive's mutex, delivered by deliver() after unlocking.
class Wakeups {
 public:
  void add(WaiterPtr w, boost::system::error_code ec = {}) { items_.emplace_back(std::move(w), ec); }
  bool empty() const { return items_.empty(); }
  void deliver() {
    for (auto& [w, ec] : items_) {
      // An untracked copy: the handler's io_context may be gone once the handler has run.
      boost::asio::any_io_executor ex =
          boost::asio::prefer(w->work.get_executor(), boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(ex, [w = std::move(w), ec = ec]() mutable {
        auto handler = std::move(w->handler);
        w->work.reset();
        std::move(handler)(ec);
      });
    }
    items_.clear();
  }
  ~Wakeups() { deliver(); }

 private:
  std::vector<std::pair<WaiterPtr, boost::system::error_code>> items_;
};

class WaitQueue {
 public:
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  // The first waiter, or null.
  const Waiter* front() const { return q_.empty() ? nullptr : q_.front().get(); }
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  // Removes and returns the first waiter, or null.
  WaiterPtr pop() {
    if (q_.empty()) return nullptr;
    auto w = std::move(q_.front());
    q_.pop_front();
    return w;
  }
  // Removes `w` if it is still queued; tells whether it was.
  bool remove(const Waiter* w) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->get() == w) {
        q_.erase(it);
        return true;
      }
    }
    return false;
  }
  void wake_one(Wakeups& out) {
    if (auto w = pop()) out.add(std::move(w));
  }
  void wake_all(Wakeups& out) {
    while (auto w = pop()) out.add(std::move(w));
  }

 private:
  std::deque<WaiterPtr> q_;
};

// What a cancelled waiter's leaving does besides: nothing.
struct NothingMore {
  void operator()(Wakeups&) const {}
};

// Parks the calling coroutine on `queue` (guarded by `mutex`, both owned by `*keep`), waiting
// for `units`, unless `ready()` (called under the mutex) is already true. Returns success when
// woken or ready, operation_aborted when cancelled while parked; a cancelled waiter leaves the
// queue and then `left(wakeups)` runs under the mutex, so that those behind it may go on.
template <typename State, typename Ready, typename Left = NothingMore>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<State> keep, std::mutex& mutex,
                                                       WaitQueue& queue, Ready ready, std::uint64_t units = 0,
                                                       Left left = {}) {
  namespace asio = boost::asio;
  auto fallback = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = make_waiter(std::move(handler), fallback);
    waiter->units = units;
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (ready()) {
      wake.add(std::move(waiter));
      return;
    }
    queue.push(waiter);
    if (!slot.is_connected()) return;
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([keep, &mutex, &queue, weak, left](asio::cancellation_type) {
      auto w = weak.lock();
      if (!w) return;
      Wakeups woken;
      {
        std::lock_guard lock(mutex);
        if (!queue.remove(w.get())) return;  // already woken: the caller acts on what it finds
        left(woken);
      }
      woken.add(std::move(w), asio::error::operation_aborted);
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  co_return ec;
}

}  // namespace ondrel::core::detail
