#pragma once
// The pool for CPU-heavy work (image decode, marker drawing, JPEG encode), kept apart from
// the HTTP and task threads so that it never stalls them.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondrel::core {

// Process-wide pool with one thread per core; created on first use, never destroyed.
boost::asio::thread_pool& cpu_pool();

// Runs the blocking `fn` on cpu_pool() and resumes the caller on its own executor with fn's
// value; an exception of fn is rethrown in the caller. Not cancellable: once started, fn runs
// to its end.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_cpu_pool(Fn fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  auto initiation = [&](auto handler) {
    asio::any_io_executor home = asio::get_associated_executor(handler);
    asio::post(cpu_pool(), [&, handler = std::move(handler), work = asio::make_work_guard(home)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The work guard travels with the handler: the caller's io_context may be gone as soon as
      // the handler has run, so nothing here may touch it afterwards.
      asio::any_io_executor ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
      asio::post(ex, [handler = std::move(handler), work = std::move(work)]() mutable {
        work.reset();
        std::move(handler)();
      });
    });
  };
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(initiation, token);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs fn(0) … fn(count - 1) on cpu_pool(), as many at once as the pool has threads, and
// resumes the caller on its own executor once every call has returned; then the exception of
// the lowest index that threw, if any, is rethrown. `fn` is called from several threads at
// once. Not cancellable.
template <typename Fn>
boost::asio::awaitable<void> on_cpu_pool_each(std::size_t count, Fn fn) {
  namespace asio = boost::asio;
  if (count == 0) co_return;
  std::vector<std::exception_ptr> errors(count);
  auto initiation = [&](auto handler) {
    using Handler = decltype(handler);
    asio::any_io_executor home = asio::get_associated_executor(handler);
    struct Completion {
      Handler handler;
      asio::executor_work_guard<asio::any_io_executor> work;
      std::atomic<std::size_t> remaining;
    };
    auto done = std::make_shared<Completion>(std::move(handler), asio::make_work_guard(home), count);
    for (std::size_t k = 0; k < count; ++k) {
      asio::post(cpu_pool(), [&fn, &errors, done, k] {
        try {
          fn(k);
        } catch (...) {
          errors[k] = std::current_exception();
        }
        if (done->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // As in on_cpu_pool: the work guard travels with the handler to the caller's executor.
        asio::any_io_executor ex =
            asio::prefer(done->work.get_executor(), asio::execution::outstanding_work.untracked);
        asio::post(ex, [done] {
          auto work = std::move(done->work);
          work.reset();
          std::move(done->handler)();
        });
      });
    }
  };
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(initiation, token);
  for (auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace ondrel::core
