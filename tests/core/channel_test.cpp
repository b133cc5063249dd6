/*
 * Checks a bounded channel from both ends: when sends are refused, wait, fail or are cancelled,
 * and when the receiver learns that nothing more will come. Values go from try_send or a spawned
 * producer coroutine into the channel, and drain collects them under block_on until the stream
 * ends. That end comes only after the last Sender copy is gone, so each test that drains first
 * moves or resets its senders. The last test holds the semaphore's cancellable wait to the same
 * rules as the channel's.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/select.h"
#include "core/semaphore.h"
#include "core/task.h"
#include "support/unwindings.h"

namespace ondrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An empty result from receive() ends the loop, and it comes only once the buffer is empty and no
// Sender is left. A Sender still held by the caller would keep this waiting for good.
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
  // The limit of 2 is shared by the copies: "a" through tx and "b" through tx2 have used it up.
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::full);
  tx.reset();
  EXPECT_FALSE(rx.is_finished()) << "a copy still holds the channel open";
  tx2.reset();
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_finished());
}

// Takes the Sender by value so that the coroutine owns it and gives up its hold on the channel
// when it ends, which is what lets a drain on the other side finish. Returns how many sends were
// accepted, stopping at the first that fails.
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
  // Kept so that the channel can still be questioned after the producer has taken tx and ended.
  auto probe = tx;
  auto producer = spawn(rt.executor(), send_all(std::move(tx), 10));
  // The producer fills the one slot, then waits for room.
  for (int i = 0; i < 300 && rx.size() == 0; ++i) std::this_thread::sleep_for(5ms);
  // size() shows only that the first value is stored; this pause gives the producer time to get
  // from there into its second send, the one that waits.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto sent = rt.block_on(producer.join());
  ASSERT_TRUE(sent);
  // "0" was stored and counted; "1" was still waiting when the receiver went, so the loop broke
  // before counting it.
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
  // Receiving "first" frees the slot. A cancelled send that was still queued would slip its value
  // in at this point.
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<std::string>{"first"});
}

// The exception ends the coroutine and its Sender goes with it, with no explicit close. The drain
// in the test returns only because of that.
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
  // Each producer holds its own copy by now; if the original stayed, drain_pairs would never see
  // the end.
  tx.reset();
  auto got = rt.block_on(drain_pairs(rx));
  ASSERT_EQ(got.size(), 4000u);
  // next[tag] is the number due next from that producer. Producers may interleave freely: (0,0),
  // (1,0), (0,1) passes, while (0,1) arriving before (0,0) gives 1 against an expected 0.
  std::vector<int> next(4, 0);
  for (auto [tag, i] : got) {
    EXPECT_EQ(i, next[tag]);
    next[tag] = i + 1;
  }
  for (auto& p : producers) EXPECT_TRUE(rt.block_on(p.join()));
}

std::size_t weigh_bytes(const std::string& value) { return value.size(); }

TEST(Channel, AWeighedChannelTakesValuesWhileTheirWeightIsBelowItsRoom) {
  Runtime rt(4);
  // Room is measured by weigh_bytes here, so 10 means bytes, not values.
  auto [tx, rx] = make_channel<std::string>(10, weigh_bytes);
  EXPECT_TRUE(tx.try_send(std::string(4, 'a')));
  EXPECT_TRUE(tx.try_send(std::string(5, 'b')));
  EXPECT_FALSE(rx.is_full()) << "9 of 10";
  // What counts is the weight before the send: 9 is below 10, so 30 more bytes are let in and the
  // total becomes 39.
  EXPECT_TRUE(tx.try_send(std::string(30, 'c'))) << "a heavy value still goes while there is room";
  EXPECT_TRUE(rx.is_full());
  std::string refused(2, 'd');
  auto full = tx.try_send(std::move(refused));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::full);
  EXPECT_EQ(refused, "dd") << "a value that did not go is left to its sender";
  EXPECT_FALSE(tx.has_room());
  ASSERT_TRUE(rx.try_receive());
  ASSERT_TRUE(rx.try_receive());
  // 39 less the received 4 and 5 leaves 30, still not below 10.
  EXPECT_TRUE(rx.is_full()) << "the heavy value alone fills it";
  ASSERT_TRUE(rx.try_receive());
  EXPECT_FALSE(rx.is_full());
  EXPECT_TRUE(tx.try_send(std::move(refused)));
  EXPECT_TRUE(refused.empty());
  const std::string kept = "ee";
  EXPECT_TRUE(tx.try_send(kept));
  tx.reset();
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"dd", "ee"}));
}

// The first of `wait` and a short sleep, with the thrown exceptions it cost.
template <typename T>
asio::awaitable<std::pair<std::size_t, long>> race_short_sleep(asio::awaitable<T> wait) {
  const long before = testing::unwindings_so_far();
  // Index 0 means `wait` finished first, 1 that the sleep did and `wait` was cancelled.
  auto first = co_await first_of(std::move(wait), sleep_until(deadline_after(20ms)));
  co_return std::pair{first.index(), testing::unwindings_so_far() - before};
}

TEST(Channel, AWaitThatLosesARaceCompletesByValue) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(4);
  FifoSemaphore semaphore(1);
  // With the sole permit held, and the channel empty but open, both kinds of wait have nothing to
  // take and must lose.
  Permit held = *semaphore.try_acquire();

  const auto [receive_index, receive_thrown] = rt.block_on(race_short_sleep(rx.receive_or_cancelled()));
  EXPECT_EQ(receive_index, 1u);
  EXPECT_EQ(receive_thrown, 0);
  const auto [acquire_index, acquire_thrown] = rt.block_on(race_short_sleep(semaphore.acquire_or_cancelled()));
  EXPECT_EQ(acquire_index, 1u);
  EXPECT_EQ(acquire_thrown, 0);
  EXPECT_EQ(semaphore.waiting(), 0u);

  // The throwing wait does throw when it loses (the counter sees it; the race drops it).
  const auto [thrown_index, thrown] = rt.block_on(race_short_sleep(rx.receive()));
  EXPECT_EQ(thrown_index, 1u);
  EXPECT_GT(thrown, 0);

  // Both still serve: the cancelled waits took nothing and left nothing behind.
  ASSERT_TRUE(tx.try_send("after"));
  // Two layers: the outer one tells a finished wait from a cancelled one, the inner one is the
  // value itself.
  auto got = rt.block_on(rx.receive_or_cancelled());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("after"));
  held.release();
  EXPECT_EQ(semaphore.available(), 1u);
  auto permit = rt.block_on(semaphore.acquire_or_cancelled());
  ASSERT_TRUE(permit);
  EXPECT_TRUE(*permit);
  EXPECT_EQ(semaphore.available(), 0u);
}

}  // namespace
}  // namespace ondrel::core
