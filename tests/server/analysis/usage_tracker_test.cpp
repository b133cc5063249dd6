// The daily usage counts: per tool, per local date, only today's reported.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/analysis/usage_tracker.h"

namespace ondrel::server {
namespace {

using Counts = std::unordered_map<std::string, std::uint32_t>;

// A tracker whose "today" the test moves.
struct DatedTracker {
  // The callback holds its own copy of this pointer, so a test moves the day by writing through
  // it; pointing it at another string would leave the tracker on the old one. It must stay
  // declared before the tracker, whose initializer copies it.
  std::shared_ptr<std::string> today = std::make_shared<std::string>("2026-03-01");
  UsageTracker tracker{[date = today] { return *date; }};
};

TEST(UsageTracker, FreshTrackerReportsNothing) {
  UsageTracker tracker;
  EXPECT_TRUE(tracker.get_all_today().empty());
  EXPECT_EQ(tracker.total_today(), 0u);
}

TEST(UsageTracker, TodayIsTheLocalDateAsYearMonthDay) {
  UsageTracker tracker;
  const std::string today = tracker.today_str();
  // A wrong length skips the loop, so no index runs past the end. Only the shape is checked, not
  // whether the month or day exists.
  bool shaped = today.size() == 10;  // dddd-dd-dd
  for (std::size_t i = 0; shaped && i < today.size(); ++i) {
    shaped = (i == 4 || i == 7) ? today[i] == '-' : today[i] >= '0' && today[i] <= '9';
  }
  EXPECT_TRUE(shaped) << today;
}

TEST(UsageTracker, CountsPerToolForTheDay) {
  DatedTracker t;
  for (int i = 0; i < 3; ++i) t.tracker.increment("claude");
  t.tracker.increment("codex");
  t.tracker.increment("cursor");  // any id is counted
  EXPECT_EQ(t.tracker.get_all_today(), (Counts{{"claude", 3}, {"codex", 1}, {"cursor", 1}}));
  EXPECT_EQ(t.tracker.total_today(), 5u);
}

TEST(UsageTracker, AnotherDayStartsAgainAndHidesEarlierCounts) {
  DatedTracker t;
  t.tracker.increment("claude");
  t.tracker.increment("claude");
  t.tracker.increment("gemini");

  *t.today = "2026-03-02";
  EXPECT_TRUE(t.tracker.get_all_today().empty());
  EXPECT_EQ(t.tracker.total_today(), 0u);
  t.tracker.increment("claude");
  EXPECT_EQ(t.tracker.get_all_today(), (Counts{{"claude", 1}}));

  // A clock set back is a new day too.
  *t.today = "2026-03-01";
  // Gemini was not counted on the second day, so its entry still carries the first date and shows
  // again. Claude's was restarted that day and its earlier 2 is gone, so the next increment gives
  // 1, not 3.
  EXPECT_EQ(t.tracker.get_all_today(), (Counts{{"gemini", 1}}));
  t.tracker.increment("claude");
  EXPECT_EQ(t.tracker.get_all_today(), (Counts{{"claude", 1}, {"gemini", 1}}));
}

TEST(UsageTracker, ConcurrentIncrementsAreAllCounted) {
  UsageTracker tracker;
  std::vector<std::thread> threads;
  // Two threads share each id, so increments collide both on one entry and across entries: 2 x
  // 1000 is 2000 per tool.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < 1000; ++i) tracker.increment(t % 2 == 0 ? "claude" : "codex");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tracker.get_all_today(), (Counts{{"claude", 2000}, {"codex", 2000}}));
  EXPECT_EQ(tracker.total_today(), 4000u);
}

}  // namespace
}  // namespace ondrel::server
