#pragma once
// A bounded multi-producer, single-consumer channel of values.
//
// Its room is counted in values, or in a weight of each value's own (e.g. its bytes): a value
// goes in while the weight buffered is below the room, so one heavier than all of it still
// goes alone.
// - try_send fails at once when the channel is full or its receiver is gone;
// - send waits for room, and fails once the receiver is gone;
// - the channel closes when the last Sender is destroyed: the Receiver still gets every value
//   already buffered, then sees the end (none);
// - destroying the Receiver (or Receiver::close) makes every later send fail and drops what is
//   buffered.
// Waiting send/receive honour per-operation cancellation (so they can be raced against a
// deadline); a cancelled send has not delivered its value. receive_or_cancelled completes by
// value: a wait that loses a race on a normal path costs no unwinding.
//
// Thread-safety: Senders (copyable) may be used from any threads at once; the Receiver
// (move-only) by one coroutine at a time.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/cancellation.h"
#include "core/detail/wait_queue.h"

namespace ondrel::core {

enum class SendError {
  full,    // no room right now
  closed,  // the receiver is gone
};

// A wait that was cancelled before it completed.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

namespace detail {

template <typename T>
struct ChannelState {
  using Weigh = std::size_t (*)(const T&);
  ChannelState(std::size_t cap, Weigh w) : capacity(cap), weigh(w) {}
  std::mutex mutex;
  const std::size_t capacity;
  const Weigh weigh;  // null: each value weighs 1
  std::deque<T> buffer;
  std::size_t load = 0;  // the weight buffered
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue send_waiters;
  WaitQueue recv_waiters;

  std::size_t weight(const T& value) const { return weigh ? weigh(value) : 1; }
  bool has_room() const { return load < capacity; }

  // Under the mutex: push when the buffer has room, pop when it holds a value; each wakes one
  // waiter of the other side.
  void push(T value, Wakeups& wake) {
    load += weight(value);
    buffer.push_back(std::move(value));
    recv_waiters.wake_one(wake);
  }
  std::optional<T> pop(Wakeups& wake) {
    std::optional<T> value(std::move(buffer.front()));
    buffer.pop_front();
    load -= weight(*value);
    send_waiters.wake_one(wake);
    return value;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Lets go of this sending end now (the channel closes when it was the last).
  void reset() {
    auto state = std::move(state_);
    if (!state) return;
    detail::Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->recv_waiters.wake_all(wake);
  }

  // A value that is not sent is left as it was: the caller may still send it by waiting.
  std::expected<void, SendError> try_send(T&& value) { return try_push(value); }
  std::expected<void, SendError> try_send(const T& value) { return try_push(value); }

  // Waits for room and sends; false when the receiver is gone. Throws
  // boost::system::system_error (operation_aborted) when cancelled while waiting.
  boost::asio::awaitable<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    auto* s = state.get();
    for (;;) {
      {
        detail::Wakeups wake;
        std::lock_guard lock(s->mutex);
        if (!s->receiver_alive) co_return false;
        if (s->has_room()) {
          s->push(std::move(value), wake);
          co_return true;
        }
      }
      auto ec = co_await detail::park(state, s->mutex, s->send_waiters,
                                      [s] { return !s->receiver_alive || s->has_room(); });
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Whether a try_send now would find room (the receiver alive and the buffer not full). With
  // one sender this holds until it sends, so a costly value need only be built when it fits.
  bool has_room() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && state_->has_room();
  }

  // The receiver is gone: every send fails from now on.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::size_t (*weigh)(const U&));
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Moves from `value` only when it goes in (a const one is copied then).
  template <typename V>
  std::expected<void, SendError> try_push(V& value) {
    if (!state_) return std::unexpected(SendError::closed);
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError::closed);
    if (!state_->has_room()) return std::unexpected(SendError::full);
    state_->push(std::move(value), wake);
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the buffer is drained (or after
  // close()). Throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto received = co_await receive_or_cancelled();
    if (!received) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*received);
  }

  // The same, with a cancellation as its value instead of an exception.
  boost::asio::awaitable<std::expected<std::optional<T>, Cancelled>> receive_or_cancelled() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto* s = state.get();
    for (bool parked = false;; parked = true) {
      {
        detail::Wakeups wake;
        std::lock_guard lock(s->mutex);
        if (!s->receiver_alive) co_return std::nullopt;
        if (!s->buffer.empty()) co_return s->pop(wake);
        if (s->senders == 0) co_return std::nullopt;
      }
      // Woken and cancelled at once: parking again would throw.
      if (parked && co_await cancelled()) co_return std::unexpected(Cancelled{});
      auto ec = co_await detail::park(state, s->mutex, s->recv_waiters, [s] {
        return !s->receiver_alive || !s->buffer.empty() || s->senders == 0;
      });
      if (ec) co_return std::unexpected(Cancelled{});
    }
  }

  // A buffered value, without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->buffer.empty()) return std::nullopt;
    return state_->pop(wake);
  }

  // Values buffered right now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  // No room for another value: a waiting send waits for the receiver (false once closed).
  bool is_full() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && !state_->has_room();
  }

  // Every sender is gone and nothing is buffered (or the receiver was closed).
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || (state_->senders == 0 && state_->buffer.empty());
  }

  // Lets go of the receiving end: later sends fail, buffered values are dropped. Idempotent.
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    detail::Wakeups wake;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->buffer);
      state->load = 0;
      state->send_waiters.wake_all(wake);
      state->recv_waiters.wake_all(wake);
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::size_t (*weigh)(const U&));
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` (at least 1) values, or, with `weigh`, for values while
// their weights together stay below `capacity`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t (*weigh)(const T&)) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, weigh);
  return {Sender<T>(state), Receiver<T>(state)};
}
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  return make_channel<T>(capacity, nullptr);
}

}  // namespace ondrel::core
