#include "core/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/select.h"
#include "core/task.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<std::vector<std::string>> drain(Receiver<std::string>& rx) {
  std::vector<std::string> got;
  while (auto v = co_await rx.receive()) got.push_back(std::move(*v));
  co_return got;
}

TEST(Channel, TrySendFailsWhenFullAndReceiverDrainsAfterLastSenderGoes) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(2);
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx2.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::full);
  tx.reset();
  EXPECT_FALSE(rx.is_finished()) << "a copy still holds the channel open";
  tx2.reset();
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_finished());
}

asio::awaitable<int> send_all(Sender<std::string> tx, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(std::to_string(i))) break;
    ++sent;
  }
  co_return sent;
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(1);
  auto producer = spawn(rt.executor(), send_all(std::move(tx), 50));
  auto got = rt.block_on(drain(rx));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(*rt.block_on(producer.join()), 50);
}

TEST(Channel, DroppingTheReceiverFailsWaitingAndLaterSends) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(1);
  auto probe = tx;
  auto producer = spawn(rt.executor(), send_all(std::move(tx), 10));
  // The producer fills the one slot, then waits for room.
  for (int i = 0; i < 300 && rx.size() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto sent = rt.block_on(producer.join());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1) << "the waiting send fails once the receiver is gone";
  auto closed = probe.try_send("late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SendError::closed);
  EXPECT_TRUE(probe.is_closed());
}

asio::awaitable<bool> send_within(Sender<std::string>& tx, std::string value, std::chrono::milliseconds limit) {
  auto sending = tx.send(std::move(value));
  auto done = co_await with_deadline(std::move(sending), deadline_after(limit));
  co_return done.has_value();
}

TEST(Channel, ASendCancelledByItsDeadlineDeliversNothing) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(send_within(tx, "second", 50ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(rt.block_on(send_within(tx, "ignored", 0ms)) == false);
  tx.reset();
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<std::string>{"first"});
}

asio::awaitable<void> send_then_throw(Sender<std::string> tx) {
  co_await tx.send("partial");
  throw std::runtime_error("tool crashed");
}

TEST(Channel, ACoroutineThatThrowsClosesItsSendingEnd) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(4);
  auto task = spawn(rt.executor(), send_then_throw(std::move(tx)));
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<std::string>{"partial"});
  auto outcome = rt.block_on(task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "tool crashed");
}

asio::awaitable<void> produce_tagged(Sender<std::pair<int, int>> tx, int tag, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send({tag, i});
}

asio::awaitable<std::vector<std::pair<int, int>>> drain_pairs(Receiver<std::pair<int, int>>& rx) {
  std::vector<std::pair<int, int>> got;
  while (auto v = co_await rx.receive()) got.push_back(*v);
  co_return got;
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<JoinHandle<void>> producers;
  for (int tag = 0; tag < 4; ++tag) producers.push_back(spawn(rt.executor(), produce_tagged(tx, tag, 1000)));
  tx.reset();
  auto got = rt.block_on(drain_pairs(rx));
  ASSERT_EQ(got.size(), 4000u);
  std::vector<int> next(4, 0);
  for (auto [tag, i] : got) {
    EXPECT_EQ(i, next[tag]);
    next[tag] = i + 1;
  }
  for (auto& p : producers) EXPECT_TRUE(rt.block_on(p.join()));
}

}  // namespace
}  // namespace ondrel::core
