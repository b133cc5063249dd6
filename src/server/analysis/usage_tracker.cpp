/*
 * Counts are dated rather than reset: no timer clears them at midnight. An increment compares its
 * entry's date with today's and either restarts or raises the count, while the readers skip
 * entries whose date differs.
 */
#include "server/analysis/usage_tracker.h"

#include <ctime>

namespace ondrel::server {
namespace {

// Today's local date as "%Y-%m-%d": the day the counts are for.
std::string local_date_today() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

UsageTracker::UsageTracker(DateSource today) : state_(std::make_shared<State>()) {
  // An empty std::function would throw std::bad_function_call when called, so the default replaces
  // it here.
  state_->today = today ? std::move(today) : DateSource(local_date_today);
}

std::string UsageTracker::today_str() const { return state_->today(); }

void UsageTracker::increment(std::string_view cli) {
  std::string today = today_str();
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(std::string(cli));
  // A new entry gets today's date and 0, so it takes the else branch below and ends at 1.
  if (it == state_->entries.end()) it = state_->entries.emplace(std::string(cli), Entry{today, 0}).first;
  Entry& entry = it->second;
  if (entry.date != today) {
    entry.date = std::move(today);
    entry.count = 1;
  } else {
    ++entry.count;  // unsigned: wraps to 0
  }
}

std::unordered_map<std::string, std::uint32_t> UsageTracker::get_all_today() const {
  const std::string today = today_str();
  std::unordered_map<std::string, std::uint32_t> counts;
  std::lock_guard lock(state_->mutex);
  for (const auto& [cli, entry] : state_->entries) {
    if (entry.date == today) counts.emplace(cli, entry.count);
  }
  return counts;
}

std::uint32_t UsageTracker::total_today() const {
  std::uint32_t total = 0;
  // No lock is taken here: get_all_today() locks the non-recursive mutex itself and returns a
  // copy.
  for (const auto& [cli, count] : get_all_today()) total += count;
  return total;
}

}  // namespace ondrel::server
