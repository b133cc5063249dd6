#include "core/cpu_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ondrel::core {

std::size_t cpu_pool_size() { return std::max(2u, std::thread::hardware_concurrency()); }

boost::asio::thread_pool& cpu_pool() {
  static auto* pool = new boost::asio::thread_pool(cpu_pool_size());
  return *pool;
}

void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  // Shared with the helpers, which may start after the caller has returned: they then find
  // no call left and touch nothing else.
  struct Calls {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
    std::exception_ptr error;

    void make() {
      for (;;) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return;
        std::exception_ptr failed;
        try {
          (*fn)(k);
        } catch (...) {
          failed = std::current_exception();
        }
        std::lock_guard lock(mutex);
        if (failed && !error) error = std::move(failed);
        if (++done == count) all_done.notify_all();
      }
    }
  };
  auto calls = std::make_shared<Calls>();
  calls->fn = &fn;
  calls->count = count;
  const std::size_t helpers = std::min(count, cpu_pool_size()) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    boost::asio::post(cpu_pool(), [calls] { calls->make(); });
  }
  calls->make();
  std::exception_ptr error;
  {
    std::unique_lock lock(calls->mutex);
    calls->all_done.wait(lock, [&] { return calls->done == count; });
    // Taken out, so that a helper dropping the last share of the calls later never frees the
    // exception the caller is still handling.
    error = std::move(calls->error);
  }
  if (error) std::rethrow_exception(std::move(error));
}

}  // namespace ondrel::core
