/*
 * Counts how many steps overlap, first for a task with the children it spawns on its own executor,
 * then for tasks spawned on the runtime's executor. Each step raises a shared counter, sleeps
 * while counted and keeps the peak.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "core/select.h"
#include "core/task.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// How many steps run at once, and the most seen.
struct Steps {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void step() {
    const int running = ++now;
    // A failed exchange reloads `seen`, so the loop ends once the peak is at least `running`: with
    // a peak of 1 and 3 running, 3 is stored unless another thread got there first.
    for (int seen = most.load(); seen < running && !most.compare_exchange_weak(seen, running);) {
    }
    // Blocks the thread instead of suspending, so a step on another thread has time to overlap.
    std::this_thread::sleep_for(2ms);
    --now;
  }
};

asio::awaitable<void> steps_of(Steps& steps, int count) {
  for (int i = 0; i < count; ++i) {
    steps.step();
    co_await sleep_until(deadline_after(0ms));
  }
}

// A task and the tasks it starts on its own executor.
asio::awaitable<void> task_with_children(Steps& steps) {
  auto ex = co_await asio::this_coro::executor;
  auto a = spawn(ex, steps_of(steps, 20));
  auto b = spawn(ex, steps_of(steps, 20));
  co_await steps_of(steps, 20);
  (void)co_await a.join();
  (void)co_await b.join();
}

TEST(Runtime, ATaskRunsOneStepAtATimeAndTasksRunSideBySide) {
  Runtime rt(4);
  Steps within;
  rt.block_on(task_with_children(within));
  EXPECT_EQ(within.most.load(), 1) << "a task and its children share one strand";

  Steps beside;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(rt.executor(), steps_of(beside, 30)));
  for (auto& task : tasks) EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_GT(beside.most.load(), 1) << "tasks of their own run on the runtime's threads at once";
}

}  // namespace
}  // namespace ondrel::core
