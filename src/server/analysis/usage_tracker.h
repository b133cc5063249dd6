#pragma once
// Today's count of completed analyses per tool, in memory only (a restart starts from zero).
//
// A handle: copies share one tracker. One is created by start_server and shared through
// Services::usage: the analysis queue calls increment() for every job that ended "complete",
// the health route reads it.
// Each tool keeps only its latest counted day; a count from an earlier local date is no
// longer reported, and the first increment on a new date (also after the clock was set
// back) starts it again at 1. Counts are unsigned 32-bit and wrap to 0 after 4294967295.
//
// Safe for concurrent use: one plain mutex, held only for the map work, never across a wait;
// the date is read before it is taken. Two reads in a row may see different states.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ondrel::server {

class UsageTracker {
 public:
  // Gives the current local date as "%Y-%m-%d"; read on every call.
  using DateSource = std::function<std::string()>;

  // `today` defaults to the machine's local calendar date; tests pass their own.
  explicit UsageTracker(DateSource today = {});

  std::string today_str() const;
  // Counts one completed analysis for `cli` today; any text is accepted as a tool id.
  void increment(std::string_view cli);
  // The tools counted today with their counts.
  std::unordered_map<std::string, std::uint32_t> get_all_today() const;
  // The sum of get_all_today(), wrapping on overflow.
  std::uint32_t total_today() const;

 private:
  struct Entry {
    std::string date;
    std::uint32_t count = 0;
  };
  struct State {
    DateSource today;
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ondrel::server
