#pragma once
// Spawned tasks and their outcomes.
//
// spawn() starts a coroutine on an executor and returns a JoinHandle through which its outcome
// can be awaited: its value, or a JoinError when it threw. Nothing a task does can go unseen
// as long as someone joins it. Dropping the handle detaches the task (it runs on; its outcome
// is discarded).
//
// Thread-safety: a JoinHandle is used by one coroutine at a time; the task may finish on any
// thread.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "core/detail/wait_queue.h"

namespace ondrel::core {

// Why a task has no value. `message` is the escaped exception's what() ("unknown exception"
// when it was not a std::exception); callers report it as "Task join error: " + message.
struct JoinError {
  std::string message;
  std::exception_ptr exception;
};

// The description of the exception currently being handled (for use inside catch).
std::string current_exception_text();

namespace detail {

template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  std::optional<std::expected<Value, JoinError>> outcome;
  bool taken = false;
  WaitQueue joiners;

  void finish(std::expected<Value, JoinError> result) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(result));
    joiners.wake_all(wake);
  }
};

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> task) {
  using Value = typename TaskState<T>::Value;
  std::optional<std::expected<Value, JoinError>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace(std::monostate{});
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    result.emplace(std::unexpected(JoinError{current_exception_text(), std::current_exception()}));
  }
  state->finish(std::move(*result));
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  using Result = std::conditional_t<std::is_void_v<T>, std::expected<void, JoinError>, std::expected<T, JoinError>>;

  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task to end and takes its outcome. A second join gives a JoinError
  // "task outcome already taken". Throws boost::system::system_error (operation_aborted)
  // when cancelled while waiting; the task itself is not affected.
  boost::asio::awaitable<Result> join() {
    auto state = state_;
    auto* s = state.get();
    auto ec = co_await detail::park(state, s->mutex, s->joiners, [s] { return s->outcome.has_value(); });
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(s->mutex);
    if (s->taken) co_return std::unexpected(JoinError{"task outcome already taken", nullptr});
    s->taken = true;
    auto outcome = std::move(*s->outcome);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>) {
      co_return Result{};
    } else {
      co_return Result(std::move(*outcome));
    }
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` at once (it does not wait to be joined).
template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  // run_task catches everything and records it in `state`, so detached loses nothing here.
  boost::asio::co_spawn(executor, detail::run_task<T>(state, std::move(task)), boost::asio::detached);
  return JoinHandle<T>(std::move(state));
}

}  // namespace ondrel::core
