/*
 * Keeps background tasks in one map and the instants at which they ended in another, both shared
 * by the copies of a store. A task is added as running, ended through one common routine, and read
 * by polling. Polling also drives the clean-up: no timer runs, so an ended task stays until a
 * later read finds it too old. Code that needs both locks takes the one for finish times first,
 * and keeping that order rules out a deadlock.
 */
#include "cli/setup/setup_store.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "core/uuid.h"

namespace ondrel::cli::setup {
namespace {

// Together with std::equal_to<>, the is_transparent mark lets the maps be searched by string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace

struct SetupStore::State {
  explicit State(Clock c) : clock(std::move(c)) {}

  // Called with neither lock held, so a clock passed in must bear calls from several threads at
  // once.
  Clock clock;
  mutable std::shared_mutex tasks_lock;
  StringMap<SetupTask> tasks;
  std::shared_mutex finished_lock;
  StringMap<std::chrono::steady_clock::time_point> finished_at;
};

std::string failure_message(std::string_view error) {
  // Either phrase anywhere in the error is enough, matched case-sensitively; a 300-character error
  // is then quoted by its first 120.
  if (error.find("Library not loaded") == std::string_view::npos && error.find("dyld") == std::string_view::npos) {
    return std::string(error);
  }
  std::string out = "Node.js dependency error. Run `brew reinstall node` in Terminal to fix. (";
  out += core::first_scalars(error, kLoaderErrorKeep);
  out += ')';
  return out;
}

SetupStore::SetupStore() : SetupStore(Clock(&std::chrono::steady_clock::now)) {}

SetupStore::SetupStore(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

namespace {

// Scans every task; the caller must hold tasks_lock.
bool any_running(const StringMap<SetupTask>& tasks, std::string_view cli, std::string_view kind) {
  for (const auto& [id, task] : tasks) {
    if (task.cli == cli && task.kind == kind && task.status == kStatusRunning) return true;
  }
  return false;
}

SetupTask new_task(std::string_view cli, std::string_view kind) {
  return SetupTask{core::new_uuid_v4(), std::string(cli), std::string(kind), std::string(kStatusRunning),
                   std::nullopt};
}

}  // namespace

std::optional<std::string> SetupStore::create_task_unless_running(std::string_view cli, std::string_view kind) {
  SetupTask task = new_task(cli, kind);
  // Copied because the task itself is moved into the map below. Both are made before locking, to
  // keep the locked part short.
  std::string id = task.id;
  std::unique_lock lock(state_->tasks_lock);
  if (any_running(state_->tasks, cli, kind)) return std::nullopt;
  state_->tasks.emplace(id, std::move(task));
  return id;
}

void SetupStore::complete_task(std::string_view id, std::string_view message) {
  finish(id, kStatusComplete, std::string(message));
}

void SetupStore::fail_task(std::string_view id, std::string_view error) {
  finish(id, kStatusFailed, failure_message(error));
}

void SetupStore::finish(std::string_view id, std::string_view status, std::string message) {
  {
    std::unique_lock lock(state_->tasks_lock);
    auto it = state_->tasks.find(id);
    if (it != state_->tasks.end()) {
      it->second.status = status;
      it->second.message = std::move(message);
    }
  }
  // Recorded after the tasks lock is released, so this call never holds both locks. An unknown
  // id gets an instant too; the next sweep removes it like any other.
  auto now = state_->clock();
  std::unique_lock lock(state_->finished_lock);
  state_->finished_at.insert_or_assign(std::string(id), now);
}

std::optional<SetupTask> SetupStore::get_task(std::string_view id) {
  // Must come before the shared lock below: the sweep may take the same mutex exclusively, and one
  // thread cannot hold it both ways.
  cleanup_stale_tasks();
  std::shared_lock lock(state_->tasks_lock);
  auto it = state_->tasks.find(id);
  if (it == state_->tasks.end()) return std::nullopt;
  return it->second;
}

void SetupStore::cleanup_stale_tasks() {
  const auto now = state_->clock();
  std::unique_lock finished_lock(state_->finished_lock);
  std::vector<std::string> stale;
  for (const auto& [id, at] : state_->finished_at) {
    // A task may finish between the clock reading above and the lock, which puts its instant after
    // `now`; it then counts as just finished.
    auto elapsed = now > at ? now - at : std::chrono::steady_clock::duration::zero();
    // The cast drops fractions: 600.9 s counts as 600 and stays, 601.0 s goes.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > kStaleAfter) stale.push_back(id);
  }
  // Leaving here spares other callers the exclusive tasks lock when nothing is old.
  if (stale.empty()) return;
  std::unique_lock tasks_lock(state_->tasks_lock);
  for (const auto& id : stale) {
    state_->tasks.erase(id);
    state_->finished_at.erase(id);
  }
}

}  // namespace ondrel::cli::setup
