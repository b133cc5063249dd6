#pragma once
// The texts the job routes hand out, made once for each state and shared by their readers, so
// that clients who poll or read slowly do not each hold a copy: one job's view (ViewCache) and
// the job lists (ListingCache). What a text is made from is taken under the job store's lock;
// the text is made after that lock is released.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job_view.h"

namespace ondrel::jobs {

// One job's view as last made. Safe for concurrent use.
class ViewCache {
 public:
  // The view made for the job's state counted `changes`, when one is held: while someone
  // holds it, or until the job changes for a job that is not finished. Never waits.
  std::shared_ptr<const ViewText> find(std::uint64_t changes) const;
  // Held while the view is made, so that those who ask meanwhile wait for it and share it.
  std::unique_lock<std::mutex> making() { return std::unique_lock(making_); }
  // Keeps `text`, the view of the state counted `changes`: only while someone holds it when
  // the job is finished (nobody polls it), until the next change otherwise.
  void keep(std::uint64_t changes, std::shared_ptr<const ViewText> text, bool finished);

 private:
  struct Made {
    std::uint64_t changes = 0;
    std::weak_ptr<const ViewText> text;
    std::shared_ptr<const ViewText> kept;
  };
  std::mutex making_;
  // Read without a lock by the many pollers of a running job.
  std::atomic<std::shared_ptr<const Made>> made_{std::make_shared<const Made>()};
};

// A finished job's list item: its frame around its result text. Immutable, so that the list is
// joined after the job store's lock is released.
struct ListItem {
  TextFrame frame;
  std::shared_ptr<const std::string> result;  // null: no result
  std::string created_at;
};

// The lists of completed jobs, {"jobs":[...]}, last made for each Figma file key. Safe for
// concurrent use.
class ListingCache {
 public:
  // Counts a change of the jobs (called under the job store's lock), so that no list made
  // before it is handed out again.
  void jobs_changed() { generation_.fetch_add(1, std::memory_order_release); }
  // The count, read with the items a list is made of.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The list for `figma_file_key` as of now: one made since the last change while someone
  // holds it, else joined from the items `gather` returns with the generation it read them at,
  // newest created_at first (ties in their given order). One at a time: those who ask while a
  // list is made wait for it and share it.
  // The list for `figma_file_key` when one made since the last change is held, without
  // waiting or making it: null otherwise, and while a list is being made.
  std::shared_ptr<const std::string> made(const std::optional<std::string>& figma_file_key);

  template <typename Gather>
  std::shared_ptr<const std::string> shared(const std::optional<std::string>& figma_file_key, Gather&& gather) {
    std::lock_guard lock(mutex_);
    if (auto text = find_locked(figma_file_key)) return text;
    auto [generation, items] = gather();
    return keep_locked(figma_file_key, generation, join(std::move(items)));
  }

 private:
  using Items = std::vector<std::shared_ptr<const ListItem>>;
  static std::shared_ptr<const std::string> join(Items items);
  std::shared_ptr<const std::string> find_locked(const std::optional<std::string>& figma_file_key);
  std::shared_ptr<const std::string> keep_locked(const std::optional<std::string>& figma_file_key,
                                                 std::uint64_t generation, std::shared_ptr<const std::string> text);

  std::atomic<std::uint64_t> generation_{0};
  struct Listing {
    std::optional<std::string> figma_file_key;
    std::uint64_t generation = 0;
    std::weak_ptr<const std::string> text;
  };
  std::mutex mutex_;
  // Lists still held by someone (a reply being written), newest last.
  std::deque<Listing> listings_;
  // The newest list made, kept while nobody holds it: a client asking again and again while
  // the store is unchanged gets the same text, with no new one made and freed each time (at
  // most one list's bytes, let go when the next list is made).
  std::shared_ptr<const std::string> newest_;
};

}  // namespace ondrel::jobs
