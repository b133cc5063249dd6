#pragma once
// The agent's concurrency model, in one place:
//
// - Every coroutine runs on an executor that runs one handler at a time, so its steps, and
//   those of the tasks it starts on its own executor, never run at once on two threads:
//   races (core/select.h) and channels need no strand of their own.
// - A connection, and every task its handlers start (analysis, chat, setup), runs on one of
//   the server's SessionThreads: single-threaded io_contexts, one connection's whole life on
//   one of them.
// - This Runtime runs what is not a connection's: the listener, the start-up task, the
//   single-instance server. Its context has several threads, and each task started on it gets
//   a strand of its own from executor(): one step at a time, as on a single-threaded context,
//   and a task that blocks a while does not hold up the others.
// - CPU-heavy work (image decode, marker drawing, JPEG encode, large JSON, job renders) goes
//   to the CPU pool (core/cpu_pool.h) and resumes the caller on its own executor.
// - A task is handed its executor explicitly (core::spawn(executor, ...)); the stores' locks
//   are never held across a co_await.
//
// Thread-safety: all members are safe to call from any thread. The runtime's threads run until
// stop() or destruction; pending work is abandoned then (its coroutine frames are destroyed).

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace ondrel::core {

// The runtime's few tasks need no more: each of its threads that is idle costs a stack, and
// an allocator heap once it has allocated.
inline constexpr unsigned kRuntimeThreads = 4;

class Runtime {
 public:
  explicit Runtime(unsigned threads = kRuntimeThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and joins the threads.
  ~Runtime();

  boost::asio::io_context& context() { return context_; }
  // A strand of its own on the runtime's context, for one task.
  boost::asio::any_io_executor executor() { return boost::asio::make_strand(context_); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `op` on the runtime and blocks the calling thread (which must not be one of the
  // runtime's) until it ends; returns its value or rethrows its exception.
  template <typename T>
  T block_on(boost::asio::awaitable<T> op);

  // Stops the threads; idempotent.
  void stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

namespace detail {

template <typename T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op, std::promise<T>& done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      done.set_value();
    } else {
      done.set_value(co_await std::move(op));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

}  // namespace detail

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> op) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(executor(), detail::run_into(std::move(op), done), [](std::exception_ptr) {});
  return result.get();
}

}  // namespace ondrel::core
