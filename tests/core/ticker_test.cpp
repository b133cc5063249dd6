#include "core/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/runtime.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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
