/*
 * Checks the semaphore's permit accounting without a runtime first, then with coroutines that
 * queue, time out, race and throw. The queueing tests take the permit up front, let tasks line up
 * behind it and then drop it, so the order of service shows who was handed it. `waiting()` tells
 * when a task has really queued, and `available()` back at its starting value after the joins
 * shows that no permit was lost or doubled.
 */
#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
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

TEST(FifoSemaphore, TryAcquireTakesFreePermitsAndDropGivesThemBack) {
  FifoSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  // Leaves an empty Permit inside `a`, so resetting `a` destroys a permit that owns nothing. The
  // count stays 0 until `moved` is released.
  Permit moved = std::move(*a);
  EXPECT_FALSE(*a);
  a.reset();
  EXPECT_EQ(sem.available(), 0u) << "a moved-from permit gives nothing back";
  moved.release();
  moved.release();
  EXPECT_EQ(sem.available(), 1u) << "release is idempotent";
  FifoSemaphore copy = sem;  // a handle onto the same semaphore
  // The permit is a temporary, given back at the end of this statement: the count returns to 1,
  // and `b` then makes it 2.
  EXPECT_TRUE(copy.try_acquire());
  b.reset();
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_THROW(FifoSemaphore(0), std::invalid_argument) << "no permit would serve nobody";
}

struct Order {
  std::mutex mutex;
  std::vector<int> served;
};

// `sem` is a handle taken by value, but `order` is a reference, so the caller must join the task
// before `order` goes away.
asio::awaitable<void> take_in_turn(FifoSemaphore sem, int id, Order& order) {
  Permit permit = co_await sem.acquire();
  {
    std::lock_guard lock(order.mutex);
    order.served.push_back(id);
  }
  // Five holders at 5 ms each keep the permit in use for about 25 ms, so a try_acquire made right
  // after the hand-over meets a busy semaphore.
  co_await sleep_until(deadline_after(5ms));
}

TEST(FifoSemaphore, WaitersAreServedInArrivalOrderAndTryAcquireNeverOvertakes) {
  Runtime rt(4);
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  Order order;
  std::vector<JoinHandle<void>> tasks;
  for (int id = 1; id <= 5; ++id) {
    tasks.push_back(spawn(rt.executor(), take_in_turn(sem, id, order)));
    // Four threads could start the tasks in any order. Waiting for each to queue before spawning
    // the next makes arrival order equal id order.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(id); }));
  }
  held.reset();  // goes to waiter 1, not to the pool
  EXPECT_FALSE(sem.try_acquire()) << "try_acquire overtook a waiter";
  for (auto& t : tasks) {
    auto joined = rt.block_on(t.join());
    EXPECT_TRUE(joined);
  }
  EXPECT_EQ(order.served, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
}

asio::awaitable<bool> acquire_within(FifoSemaphore sem, std::chrono::milliseconds limit) {
  auto waiting = sem.acquire();
  auto permit = co_await with_deadline(std::move(waiting), deadline_after(limit));
  co_return permit.has_value();
}

TEST(FifoSemaphore, CancelledWaiterLeavesTheQueueWithoutTakingAPermit) {
  Runtime rt(4);
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  Order order;
  // Queue: a waiter that gives up after 300 ms, then one that keeps waiting.
  auto quitter = spawn(rt.executor(), acquire_within(sem, 300ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto stayer = spawn(rt.executor(), take_in_turn(sem, 7, order));
  // Both must be queued before the 300 ms run out, so that the quitter leaves from in front of the
  // stayer.
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  auto gave_up = rt.block_on(quitter.join());
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);
  // The quitter's place is gone before the permit is dropped, so the permit can only go to the
  // stayer.
  EXPECT_EQ(sem.waiting(), 1u);
  held.reset();
  EXPECT_TRUE(rt.block_on(stayer.join()));
  EXPECT_EQ(order.served, std::vector<int>{7});
  EXPECT_EQ(sem.available(), 1u);
}

struct Load {
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<int> acquired{0};
};

asio::awaitable<void> churn(FifoSemaphore sem, Load& load, int rounds, bool impatient) {
  for (int i = 0; i < rounds; ++i) {
    std::optional<Permit> permit;
    if (impatient && i % 2 == 0) {
      auto waiting = sem.acquire();
      permit = co_await with_deadline(std::move(waiting), deadline_after(std::chrono::microseconds(200)));
      // A timed-out round took no permit, so it must skip the counters below.
      if (!permit) continue;
    } else {
      permit = co_await sem.acquire();
    }
    int now = ++load.holders;
    int seen = load.max_holders.load();
    while (now > seen && !load.max_holders.compare_exchange_weak(seen, now)) {
    }
    ++load.acquired;
    co_await sleep_until(deadline_after(std::chrono::microseconds(100)));
    // Lowered while `permit` is still held, since that is destroyed at the end of the round.
    // `holders` thus never counts a task whose permit has already gone to another.
    --load.holders;
  }
}

TEST(FifoSemaphore, NoPermitIsLostUnderCancellationRaces) {
  Runtime rt(4);
  FifoSemaphore sem(3);
  Load load;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(spawn(rt.executor(), churn(sem, load, 50, i % 2 == 0)));
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
  EXPECT_LE(load.max_holders.load(), 3);
  // Of 800 rounds, 200 have a deadline (8 impatient tasks, 25 rounds each). The other 600 always
  // get a permit, so the bound holds even if every deadline passes.
  EXPECT_GT(load.acquired.load(), 400);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

asio::awaitable<void> hold_then_throw(FifoSemaphore sem) {
  Permit permit = co_await sem.acquire();
  throw std::runtime_error("analysis crashed");
}

TEST(FifoSemaphore, ACoroutineThatThrowsReleasesItsPermit) {
  Runtime rt(4);
  FifoSemaphore sem(1);
  auto task = spawn(rt.executor(), hold_then_throw(sem));
  auto outcome = rt.block_on(task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ("Task join error: " + outcome.error().message, "Task join error: analysis crashed");
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace ondrel::core
