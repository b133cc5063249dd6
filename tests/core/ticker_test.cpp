#include "core/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/runtime.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

}  // namespace
}  // namespace ondrel::core
