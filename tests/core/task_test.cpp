#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_pool.h"
#include "core/runtime.h"
#include "core/select.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<std::string> answer_later() {
  co_await sleep_until(deadline_after(10ms));
  co_return "answer";
}
asio::awaitable<void> quietly() { co_return; }
asio::awaitable<int> fails_with_std() {
  throw std::logic_error("bad state");
  co_return 0;
}
asio::awaitable<int> fails_with_other() {
  throw 42;
  co_return 0;
}

TEST(JoinHandle, CarriesValuesAndEscapedExceptions) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 4u);
  auto value = spawn(rt.executor(), answer_later());
  auto nothing = spawn(rt.executor(), quietly());
  auto std_error = spawn(rt.executor(), fails_with_std());
  auto other_error = spawn(rt.executor(), fails_with_other());

  EXPECT_EQ(*rt.block_on(value.join()), "answer");
  EXPECT_TRUE(rt.block_on(nothing.join()));
  EXPECT_TRUE(nothing.is_finished());
  auto e1 = rt.block_on(std_error.join());
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message, "bad state");
  EXPECT_THROW(std::rethrow_exception(e1.error().exception), std::logic_error);
  auto e2 = rt.block_on(other_error.join());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message, "unknown exception");
  auto again = rt.block_on(value.join());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "task outcome already taken");
}

asio::awaitable<std::string> slow_value() {
  co_await sleep_until(deadline_after(2s));
  co_return "slow";
}
asio::awaitable<std::string> fast_value() { co_return "fast"; }
asio::awaitable<void> fails_fast() {
  throw std::runtime_error("read failed");
  co_return;
}
asio::awaitable<std::size_t> race_slow_fast() {
  auto a = slow_value();
  auto b = fast_value();
  auto r = co_await first_of(std::move(a), std::move(b));
  co_return r.index();
}
asio::awaitable<std::string> failing_op_against_deadline() {
  auto op = fails_fast();
  try {
    co_await with_deadline(std::move(op), deadline_after(5s));
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "no exception";
}
asio::awaitable<std::size_t> race_two_ready() {
  auto a = fast_value();
  auto b = fast_value();
  auto r = co_await first_of(std::move(a), std::move(b));
  co_return r.index();
}

TEST(Select, FirstToFinishWinsAndALoserIsCancelledPromptly) {
  Runtime rt(4);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(race_slow_fast()), 1u);
  // A failure ends the race at once instead of waiting out the deadline.
  EXPECT_EQ(rt.block_on(failing_op_against_deadline()), "read failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Ready together: the first one wins, every time.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(rt.block_on(race_two_ready()), 0u);
}

asio::awaitable<bool> race_cut_off_by_the_caller() {
  auto a = slow_value();
  auto b = slow_value();
  auto race = first_of(std::move(a), std::move(b));
  auto finished = co_await with_deadline(std::move(race), deadline_after(50ms));
  co_return finished.has_value();
}

TEST(Select, ACancelledCallerCancelsBothOperations) {
  Runtime rt(4);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(race_cut_off_by_the_caller()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

asio::awaitable<int> race_many(int rounds) {
  int first = 0;
  for (int i = 0; i < rounds; ++i) {
    auto a = sleep_until(deadline_after(std::chrono::microseconds(i % 3 * 100)));
    auto b = sleep_until(deadline_after(std::chrono::microseconds(i % 2 * 100)));
    auto r = co_await first_of(std::move(a), std::move(b));
    first += r.index() == 0 ? 1 : 0;
  }
  co_return first;
}

// Each task on the runtime has its own strand: many tasks racing at once on its threads race
// safely (the thread sanitizer's build runs this too).
TEST(Select, TasksOfAManyThreadedRuntimeRaceSafelyAtOnce) {
  Runtime rt(4);
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 32; ++i) tasks.push_back(spawn(rt.executor(), race_many(50)));
  for (auto& task : tasks) {
    auto outcome = rt.block_on(task.join());
    ASSERT_TRUE(outcome);
    EXPECT_GE(*outcome, 0);
  }
}

struct PoolCheck {
  bool ran_on_pool = false;
  bool back_on_runtime = false;
  int value = 0;
  std::string error;
};

asio::awaitable<PoolCheck> use_cpu_pool(asio::io_context& ctx) {
  PoolCheck check;
  check.value = co_await on_cpu_pool([&check] {
    check.ran_on_pool = cpu_pool().get_executor().running_in_this_thread();
    return 6 * 7;
  });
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
// is gone (the thread sanitizer saw the old hand-back signal a destroyed one).
asio::awaitable<void> wait_on_pool(std::atomic<bool>& started, std::atomic<bool>& release) {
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
  std::size_t calls_before_error = 0;
};

asio::awaitable<EachCheck> use_cpu_pool_each(asio::io_context& ctx) {
  EachCheck check;
  std::vector<std::atomic<int>> counts(37);
  std::atomic<bool> on_pool{true};
  co_await on_cpu_pool_each(counts.size(), [&](std::size_t k) {
    if (!cpu_pool().get_executor().running_in_this_thread()) on_pool = false;
    counts[k].fetch_add(1);
  });
  for (auto& c : counts) check.calls.push_back(c.load());
  check.all_on_pool = on_pool;
  check.back_on_runtime = ctx.get_executor().running_in_this_thread();
  co_await on_cpu_pool_each(0, [](std::size_t) { throw std::runtime_error("never called"); });

  // Every call runs to its end; the lowest index that threw is the one reported.
  std::atomic<std::size_t> ran{0};
  try {
    co_await on_cpu_pool_each(9, [&](std::size_t k) {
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

TEST(CpuPool, RunInParallelCallsEachIndexOnceAndRethrowsAfterAllReturned) {
  constexpr std::size_t kCount = 200;
  std::vector<std::atomic<int>> calls(kCount);
  std::atomic<std::size_t> running{0}, most{0};
  std::atomic<int> returned{0};
  std::string error;
  try {
    run_in_parallel(kCount, [&](std::size_t k) {
      const std::size_t now = ++running;
      for (std::size_t seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(200us);
      ++calls[k];
      --running;
      ++returned;
      if (k == 17) throw std::runtime_error("call 17");
    });
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "call 17");
  EXPECT_EQ(returned.load(), static_cast<int>(kCount)) << "every call has returned before the rethrow";
  for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(calls[k].load(), 1) << k;
  EXPECT_GT(most.load(), 1u) << "the pool's threads helped";
}

TEST(CpuPool, RunInParallelFromEveryPoolThreadAtOnceFinishes) {
  // Each of more callers than the pool has threads fans out again: a caller never waits for
  // a call that no thread has begun, so a pool full of callers cannot stall.
  const std::size_t callers = 2 * cpu_pool_size();
  // Shared with the pool's threads, which a stall would leave running past the test.
  struct Counts {
    std::atomic<std::size_t> total{0};
    std::atomic<std::size_t> finished{0};
  };
  auto counts = std::make_shared<Counts>();
  for (std::size_t i = 0; i < callers; ++i) {
    asio::post(cpu_pool(), [counts] {
      run_in_parallel(50, [&](std::size_t) {
        std::this_thread::sleep_for(100us);
        ++counts->total;
      });
      ++counts->finished;
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (counts->finished.load() < callers && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(counts->finished.load(), callers);
  EXPECT_EQ(counts->total.load(), callers * 50);
}

}  // namespace
}  // namespace ondrel::core

#include "core/ticker.h"

namespace ondrel::core {
namespace {

asio::awaitable<std::vector<std::chrono::milliseconds>> three_ticks() {
  Ticker ticker(co_await asio::this_coro::executor, 50ms);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> at;
  for (int i = 0; i < 3; ++i) {
    co_await ticker.tick();
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  co_return at;
}

TEST(Ticker, FirstTickFiresAtOnceThenEveryPeriod) {
  Runtime rt(4);
  auto at = rt.block_on(three_ticks());
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LT(at[0], 20ms);
  EXPECT_GE(at[1], 45ms);
  EXPECT_GE(at[2], 95ms);
  EXPECT_LT(at[2], 400ms);
}

}  // namespace
}  // namespace ondrel::core
