/*
 * Checks how coroutines hand blocking work to the shared CPU pool and get back to their runtime.
 * The work runs on a pool thread while the coroutine is suspended; its result or exception then
 * comes out of the co_await on one of the runtime's threads. Coroutines record what they saw in
 * plain structs, which the test bodies assert on after block_on. One test destroys a runtime while
 * pool work is still running, to pin down which of the two has to finish first.
 */
#include "core/cpu_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/task.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct PoolCheck {
  bool ran_on_pool = false;
  bool back_on_runtime = false;
  int value = 0;
  std::string error;
};

asio::awaitable<PoolCheck> use_cpu_pool(asio::io_context& ctx) {
  PoolCheck check;
  // `check` lives in this coroutine's frame, which stays suspended until the work is done, so the
  // pool thread can write through the reference without a lock.
  check.value = co_await on_cpu_pool([&check] {
    check.ran_on_pool = cpu_pool().get_executor().running_in_this_thread();
    return 6 * 7;
  });
  // Asked after the co_await, so it tells on which thread the coroutine was resumed.
  check.back_on_runtime = ctx.get_executor().running_in_this_thread();
  try {
    co_await on_cpu_pool([] { throw std::runtime_error("decode failed"); });
  } catch (const std::exception& e) {
    check.error = e.what();
  }
  co_return check;
}

TEST(CpuPool, RunsBlockingWorkOnThePoolAndResumesOnTheCaller) {
  Runtime rt(4);
  auto check = rt.block_on(use_cpu_pool(rt.context()));
  EXPECT_TRUE(check.ran_on_pool);
  EXPECT_TRUE(check.back_on_runtime);
  EXPECT_EQ(check.value, 42);
  EXPECT_EQ(check.error, "decode failed");
}

// A runtime that ends while its pool work still runs: the io_context's destruction waits for
// the work to hand its completion back, so the pool thread never posts into a scheduler that
// is gone.
asio::awaitable<void> wait_on_pool(std::atomic<bool>& started, std::atomic<bool>& release) {
  // Occupies a pool thread until the test sets `release`. Both flags are references and have to
  // outlive the work.
  co_await on_cpu_pool([&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
}

TEST(CpuPool, ARuntimeEndingDuringPoolWorkWaitsForItsHandBack) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> destroyed{false};
  auto rt = std::make_unique<Runtime>(2);
  auto handle = spawn(rt->executor(), wait_on_pool(started, release));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  // reset() blocks until the work is handed back, so it needs a thread of its own: called
  // directly, it would wait for a `release` that this thread could no longer set. Starting it only
  // after `started` is true ensures that the work is already on the pool.
  std::thread ending([&] {
    rt.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load()) << "the runtime went away while its pool work still ran";
  release = true;
  ending.join();
  EXPECT_TRUE(destroyed.load());
}

struct EachCheck {
  std::vector<int> calls;  // how often each index ran
  bool all_on_pool = true;
  bool back_on_runtime = false;
  std::string error;
  // Despite its name, the total of calls made by the time the error was rethrown, those after the
  // failing index included.
  std::size_t calls_before_error = 0;
};

asio::awaitable<EachCheck> use_cpu_pool_each(asio::io_context& ctx) {
  EachCheck check;
  // Pool threads may run different indices at once, hence the atomics. One counter per index
  // exposes a skipped call (0) or a repeated one (2), which a single total could hide.
  std::vector<std::atomic<int>> counts(37);
  std::atomic<bool> on_pool{true};
  co_await on_cpu_pool_each(counts.size(), [&](std::size_t k) {
    // Only ever cleared, so one call off the pool is enough to fail the test.
    if (!cpu_pool().get_executor().running_in_this_thread()) on_pool = false;
    counts[k].fetch_add(1);
  });
  for (auto& c : counts) check.calls.push_back(c.load());
  check.all_on_pool = on_pool;
  check.back_on_runtime = ctx.get_executor().running_in_this_thread();
  // Were the function called even once, its exception would leave the coroutine and fail the test.
  co_await on_cpu_pool_each(0, [](std::size_t) { throw std::runtime_error("never called"); });

  // Every call runs to its end; the lowest index that threw is the one reported.
  std::atomic<std::size_t> ran{0};
  try {
    co_await on_cpu_pool_each(9, [&](std::size_t k) {
      // Counted before the throw, so calls 3 and 7 are part of the total of 9.
      ran.fetch_add(1);
      if (k == 7 || k == 3) throw std::runtime_error("frame " + std::to_string(k));
    });
  } catch (const std::exception& e) {
    check.error = e.what();
  }
  check.calls_before_error = ran.load();
  co_return check;
}

TEST(CpuPool, EachIndexRunsOnceOnThePoolAndTheFirstFailureInOrderIsRethrown) {
  Runtime rt(4);
  auto check = rt.block_on(use_cpu_pool_each(rt.context()));
  EXPECT_EQ(check.calls, std::vector<int>(37, 1));
  EXPECT_TRUE(check.all_on_pool);
  EXPECT_TRUE(check.back_on_runtime);
  EXPECT_EQ(check.error, "frame 3");
  EXPECT_EQ(check.calls_before_error, 9u);
}

}  // namespace
}  // namespace ondrel::core
