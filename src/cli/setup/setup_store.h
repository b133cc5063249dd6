#pragma once
// The registry of background setup tasks (tool installs and sign-ins). The routes that start
// them answer at once with a task id; the plugin polls the task until it has ended. Held in
// memory only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::cli::setup {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kKindInstall = "install";
inline constexpr std::string_view kKindLogin = "login";

// A finished task is dropped once this many whole seconds have passed since it finished,
// counted strictly: 600 still shows it, 601 does not.
inline constexpr std::chrono::seconds kStaleAfter{600};

// Characters of a dynamic-loader failure kept inside the reinstall hint.
inline constexpr std::size_t kLoaderErrorKeep = 120;

// One install or sign-in task. `cli` and `kind` are kept exactly as given.
struct SetupTask {
  std::string id;       // random UUID v4, lower-case hyphenated
  std::string cli;      // tool id
  std::string kind;     // "install" or "login"
  std::string status;   // "running", then "complete" or "failed"
  std::optional<std::string> message;  // none while running; the outcome once ended

  bool operator==(const SetupTask&) const = default;
};

// The message stored for a failed task: a dynamic-loader failure ("Library not loaded",
// "dyld") becomes a hint to reinstall Node.js quoting the first 120 characters of the error;
// any other error is kept unchanged.
std::string failure_message(std::string_view error);

// Shared handle to the tasks and the instants at which they finished. Copies share one state;
// every operation is safe for concurrent use from any thread and never fails. Each map has its
// own lock, held only for the few map operations of one call (never across a wait), and only
// the stale-task sweep holds both, finish times first.
class SetupStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty store on the monotonic clock.
  SetupStore();
  // An empty store reading `clock` for finish instants and the sweep (tests move time on).
  explicit SetupStore(Clock clock);

  // Adds a "running" task and returns its new id, unless a task of this tool and kind
  // (byte-for-byte comparisons) is already running: then none. The check and the creation are
  // one step, so of two simultaneous requests for one tool and kind exactly one gets an id.
  std::optional<std::string> create_task_unless_running(std::string_view cli, std::string_view kind);

  // Ends a task as "complete" with `message`. An unknown id changes no task.
  void complete_task(std::string_view id, std::string_view message);

  // Ends a task as "failed" with failure_message(error). An unknown id changes no task.
  void fail_task(std::string_view id, std::string_view error);

  // A copy of the task, after dropping every task that finished too long ago (for any id).
  std::optional<SetupTask> get_task(std::string_view id);

 private:
  struct State;

  void finish(std::string_view id, std::string_view status, std::string message);
  void cleanup_stale_tasks();

  std::shared_ptr<State> state_;
};

}  // namespace ondrel::cli::setup
