#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/runtime.h"
#include "core/select.h"
#include "core/task.h"
#include "support/eventually.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::eventually;

// What the requests saw: who was served, in order, and the most held at once.
struct Log {
  std::mutex mutex;
  std::vector<int> served;
  std::uint64_t most_held = 0;
};

asio::awaitable<void> take(MemoryBudget budget, int id, std::uint64_t bytes, Log& log) {
  MemoryShare share = co_await budget.acquire(bytes);
  {
    std::lock_guard lock(log.mutex);
    log.served.push_back(id);
    log.most_held = std::max(log.most_held, budget.held());
  }
  co_await sleep_until(deadline_after(20ms));
}

// Requests for `sizes` bytes, queued one after the other behind a share of the whole budget,
// then let go at once.
// One thread, so that requests granted together resume in the order they were granted.
void serve(std::uint64_t total, const std::vector<std::uint64_t>& sizes, Log& log) {
  Runtime rt(1);
  MemoryBudget budget(total);
  auto all = budget.acquire(total);
  MemoryShare blocker = rt.block_on(std::move(all));
  std::vector<JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    tasks.push_back(spawn(rt.executor(), take(budget, static_cast<int>(i), sizes[i], log)));
    EXPECT_TRUE(eventually([&] { return budget.waiting() == i + 1; }));
  }
  blocker.release();
  for (auto& task : tasks) EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, RequestsAreServedInArrivalOrderWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<std::uint64_t> sizes;
    std::uint64_t most_held;
  };
  const Case cases[] = {
      {"two at a time", 100, {50, 50, 50, 50}, 100},
      // The large one waits for room and nobody small overtakes it meanwhile.
      {"no overtaking", 100, {60, 60, 10, 10}, 80},
      // Larger than the whole budget: served alone, when nothing else is held.
      {"oversized alone", 100, {30, 250, 30}, 250},
  };
  for (const auto& c : cases) {
    Log log;
    serve(c.total, c.sizes, log);
    std::vector<int> in_order;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) in_order.push_back(static_cast<int>(i));
    EXPECT_EQ(log.served, in_order) << c.name;
    EXPECT_EQ(log.most_held, c.most_held) << c.name;
  }
}

asio::awaitable<bool> acquire_within(MemoryBudget budget, std::uint64_t bytes, std::chrono::milliseconds limit) {
  auto waiting = budget.acquire(bytes);
  auto share = co_await with_deadline(std::move(waiting), deadline_after(limit));
  co_return share.has_value();
}

// A request that gives up leaves the queue, and those behind it that fit go on at once.
TEST(MemoryBudget, ACancelledRequestLetsThoseBehindItOn) {
  Runtime rt(4);
  MemoryBudget budget(100);
  auto first = budget.acquire(70);
  MemoryShare held = rt.block_on(std::move(first));
  auto large = spawn(rt.executor(), acquire_within(budget, 80, 300ms));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  auto small = spawn(rt.executor(), acquire_within(budget, 20, 5000ms));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  EXPECT_EQ(rt.block_on(large.join()), false);
  EXPECT_EQ(rt.block_on(small.join()), true);
  EXPECT_EQ(budget.held(), 70u);
  held.release();
  held.release();
  EXPECT_EQ(budget.held(), 0u);
  auto nothing = budget.acquire(0);
  EXPECT_EQ(rt.block_on(std::move(nothing)).bytes(), 0u);
}

}  // namespace
}  // namespace ondrel::core
