#pragma once
// The pool for CPU-heavy work (image decode, marker drawing, JPEG encode), kept apart from
// the HTTP and task threads so that it never stalls them.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/hand_back.h"

namespace ondrel::core {

// Process-wide pool with one thread per core; created on first use, never destroyed.
boost::asio::thread_pool& cpu_pool();
// The number of threads of cpu_pool().
std::size_t cpu_pool_size();

// Runs the blocking `fn` on cpu_pool() and resumes the caller on its own executor with fn's
// value; an exception of fn is rethrown in the caller. Not cancellable: once started, fn runs
// to its end, and the caller's io_context is not destroyed before it has (core/hand_back.h).
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_cpu_pool(Fn fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  auto initiation = [&](auto handler) {
    asio::post(cpu_pool(), [&, back = HandBack(std::move(handler))]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::move(back).post();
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
    struct Completion {
      explicit Completion(decltype(handler) h, std::size_t n) : back(std::move(h)), remaining(n) {}
      HandBack<decltype(handler)> back;
      std::atomic<std::size_t> remaining;
    };
    // The last call may resume the caller, ending its frame, while this loop still runs: the
    // loop reads nothing of that frame after its last post.
    const std::size_t n = count;
    auto done = std::make_shared<Completion>(std::move(handler), n);
    for (std::size_t k = 0; k < n; ++k) {
      asio::post(cpu_pool(), [&fn, &errors, done, k] {
        try {
          fn(k);
        } catch (...) {
          errors[k] = std::current_exception();
        }
        // The last call hands the completion back to the caller's executor, as on_cpu_pool does.
        if (done->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) std::move(done->back).post();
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
