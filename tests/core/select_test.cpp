#include "core/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/task.h"
#include "support/unwindings.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<std::string> slow_value() {
  co_await sleep_until(deadline_after(20s));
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


asio::awaitable<int> a_value() { co_return 1; }

// The waits that lose the races of the normal paths (a line against the tick and the deadline,
// a send against the deadline) complete by value when cancelled: a thousand such races throw
// nothing, where each once cost an unwinding.
TEST(Select, LosersThatAreWaitsCompleteByValue) {
  Runtime rt(2);
  using Race = std::function<asio::awaitable<bool>()>;
  const std::vector<std::pair<const char*, Race>> races = {
      {"a value against a deadline",
       []() -> asio::awaitable<bool> { co_return (co_await with_deadline(a_value(), deadline_after(1h))).has_value(); }},
      {"a value against a sleep",
       []() -> asio::awaitable<bool> {
         co_return (co_await first_of(a_value(), sleep_until(deadline_after(1h)))).index() == 0;
       }},
  };
  for (const auto& [name, race] : races) {
    SCOPED_TRACE(name);
    const long before = testing::unwindings_so_far();
    int won = 0;
    for (int i = 0; i < 1000; ++i) won += rt.block_on(race()) ? 1 : 0;
    EXPECT_EQ(won, 1000);
    EXPECT_EQ(testing::unwindings_so_far() - before, 0);
  }
  // The count sees what is thrown.
  const long before = testing::unwindings_so_far();
  EXPECT_EQ(rt.block_on(failing_op_against_deadline()), "read failed");
  EXPECT_GE(testing::unwindings_so_far() - before, 1);
}

}  // namespace
}  // namespace ondrel::core
