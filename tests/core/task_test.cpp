/*
 * Spawns coroutines that return a value, return nothing or throw, and checks what each handle's
 * join yields. An exception that escapes a task comes back as an error in the outcome, not as a
 * throw from join.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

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
  // Never reached, but it makes this function a coroutine. Without it the throw would leave the
  // call itself, before spawn had a task to run.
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
  // An int has no what(), so the message is a fixed text.
  EXPECT_EQ(e2.error().message, "unknown exception");
  // The first join took the value out, so a second one gets an error rather than an empty string.
  auto again = rt.block_on(value.join());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "task outcome already taken");
}

}  // namespace
}  // namespace ondrel::core
