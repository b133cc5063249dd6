/*
 * Keeps one dated count per name in a map guarded by a mutex. Nothing is reset at midnight: an
 * increment restarts a count whose date is old, and the readers skip such entries. The date is
 * fetched before the lock is taken, so the date source does not run under it.
 */
#include "server/usage_tracker.h"

#include "core/time.h"

namespace ondrel::server {

UsageTracker::UsageTracker(DateSource today) : today_(today ? std::move(today) : DateSource(core::local_date_today)) {}

std::string UsageTracker::today_str() const { return today_(); }

void UsageTracker::increment(std::string_view cli) {
  std::string today = today_str();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(cli));
  // Starts at 0 because the increment below makes it 1.
  if (it == entries_.end()) it = entries_.emplace(std::string(cli), Entry{today, 0}).first;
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
  std::lock_guard lock(mutex_);
  for (const auto& [cli, entry] : entries_) {
    if (entry.date == today) counts.emplace(cli, entry.count);
  }
  return counts;
}

std::uint32_t UsageTracker::total_today() const {
  std::uint32_t total = 0;
  for (const auto& [cli, count] : get_all_today()) total += count;
  return total;
}

}  // namespace ondrel::server
