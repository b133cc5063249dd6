#pragma once
// The pool for CPU-heavy work (image decode, marker drawing, JPEG encode), kept apart from
// the HTTP and task threads so that it never stalls them.

#include <exception>
#include <functional>
#include <optional>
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

}  // namespace ondrel::core
