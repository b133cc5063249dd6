#include "cli/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/runtime.h"
#include "core/select.h"
#include "support/unwindings.h"

namespace ondrel::cli {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using core::first_of;
using core::Runtime;
using core::sleep_until;

// When each of the first `count` ticks came, from the ticker's start.
asio::awaitable<std::vector<std::chrono::milliseconds>> ticks(std::chrono::milliseconds period, int count) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> at;
  for (int i = 0; i < count; ++i) {
    co_await ticker.tick();
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  co_return at;
}

TEST(Ticker, FirstTickFiresAtOnceThenEveryPeriod) {
  Runtime rt(4);
  // A long period shows that the first tick does not wait for it.
  auto first = rt.block_on(ticks(10s, 1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LT(first[0], 1s);
  auto at = rt.block_on(ticks(50ms, 3));
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1], 45ms);
  EXPECT_GE(at[2], 95ms);
  EXPECT_LT(at[2], 1000ms);
}

asio::awaitable<int> a_value() { co_return 1; }

// A tick that loses the race of the normal path (a line against the tick and the deadline)
// completes by value: a thousand such races throw nothing.
TEST(Ticker, ALosingTickThrowsNothing) {
  Runtime rt(2);
  auto race = []() -> asio::awaitable<bool> {
    Ticker ticker(co_await asio::this_coro::executor, 1h);
    co_await ticker.tick();  // the first is at once
    auto tick_or_deadline = first_of(ticker.tick(), sleep_until(core::deadline_after(1h)));
    co_return (co_await first_of(a_value(), std::move(tick_or_deadline))).index() == 0;
  };
  const long before = testing::unwindings_so_far();
  int won = 0;
  for (int i = 0; i < 1000; ++i) won += rt.block_on(race()) ? 1 : 0;
  EXPECT_EQ(won, 1000);
  EXPECT_EQ(testing::unwindings_so_far() - before, 0);
}

// A tick cancelled by the race it lost is still due: the next wait takes it at once.
TEST(Ticker, ACancelledTickIsStillDue) {
  Runtime rt(2);
  auto ticks = rt.block_on([]() -> asio::awaitable<std::vector<bool>> {
    Ticker ticker(co_await asio::this_coro::executor, 200ms);
    co_await ticker.tick();
    std::vector<bool> ticked;
    auto lost = co_await first_of(a_value(), ticker.tick());
    ticked.push_back(lost.index() == 1);
    const auto start = std::chrono::steady_clock::now();
    ticked.push_back(co_await ticker.tick());
    ticked.push_back(std::chrono::steady_clock::now() - start < 2s);
    co_return ticked;
  }());
  EXPECT_EQ(ticks, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace ondrel::cli
