#include "cli/setup/setup_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

namespace ondrel::cli::setup {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; copies of the store share it through the pointer.
struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{} +
                                                                            100000h);
  SetupStore::Clock fn() const {
    return [now = now] { return now->load(); };
  }
  void set(std::chrono::steady_clock::time_point t) { now->store(t); }
  std::chrono::steady_clock::time_point get() const { return now->load(); }
};

// A new running task, as the starting routes create one.
std::string start(SetupStore& store, std::string_view cli, std::string_view kind) {
  auto id = store.create_task_unless_running(cli, kind);
  EXPECT_TRUE(id) << cli << " " << kind << " was already running";
  return id.value_or("");
}

TEST(SetupStore, NewTaskIsRunningAndCountsOnlyForItsToolAndKind) {
  SetupStore store;
  std::string id = start(store, "claude", "login");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  auto task = store.get_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, (SetupTask{id, "claude", "login", "running", std::nullopt}));

  // It holds back another of its tool and kind (names compared byte for byte), no other.
  EXPECT_FALSE(store.create_task_unless_running("claude", "login"));
  EXPECT_TRUE(store.create_task_unless_running("claude", "install"));
  EXPECT_TRUE(store.create_task_unless_running("gemini", "login"));
  EXPECT_TRUE(store.create_task_unless_running("Claude", "login"));

  // A copy is another handle on the same tasks.
  SetupStore copy = store;
  EXPECT_TRUE(copy.get_task(id));
  EXPECT_FALSE(store.get_task("never-issued"));
}

TEST(SetupStore, CompleteAndFailEndTheTaskWithTheirMessage) {
  SetupStore store;
  std::string a = start(store, "claude", "login");
  std::string b = start(store, "codex", "install");
  store.complete_task(a, "Claude login complete");
  store.fail_task(b, "npm ERR! code E404");

  EXPECT_EQ(*store.get_task(a), (SetupTask{a, "claude", "login", "complete", "Claude login complete"}));
  EXPECT_EQ(*store.get_task(b), (SetupTask{b, "codex", "install", "failed", "npm ERR! code E404"}));

  // Once the earlier ones ended, the same tool and kind may start again, with a new id.
  auto again = store.create_task_unless_running("claude", "login");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, a);
  EXPECT_TRUE(store.create_task_unless_running("codex", "install"));

  // Ending an id that was never created adds nothing.
  store.complete_task("ghost", "done");
  store.fail_task("ghost2", "boom");
  EXPECT_FALSE(store.get_task("ghost"));
  EXPECT_FALSE(store.get_task("ghost2"));
}

TEST(SetupStore, FailureMessageRewritesLoaderErrors) {
  const std::string hint = "Node.js dependency error. Run `brew reinstall node` in Terminal to fix. (";
  const std::string loader = "dyld[123]: Library not loaded: /usr/local/opt/icu4c/lib/libicui18n.73.dylib";
  const std::string long_dyld = std::string(296, 'x') + "dyld";              // 300 characters, "dyld" at the end
  const std::string wide = "dyld " + std::string(113, 'a') + "\xEA\xB0\x80\xEA\xB0\x80\xEA\xB0\x80";  // 121 chars
  struct Case {
    std::string error, message;
  };
  const Case cases[] = {
      {loader, hint + loader + ")"},
      {"Library not loaded", hint + "Library not loaded)"},
      {long_dyld, hint + std::string(120, 'x') + ")"},
      // The 119th and 120th characters are three-byte ones: the cut falls after the 120th.
      {wide, hint + "dyld " + std::string(113, 'a') + "\xEA\xB0\x80\xEA\xB0\x80)"},
      {"DYLD failed", "DYLD failed"},
      {"library not loaded", "library not loaded"},
      {"npm ERR! network", "npm ERR! network"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_message(c.error), c.message) << c.error;

  SetupStore store;
  std::string id = start(store, "gemini", "install");
  store.fail_task(id, loader);
  EXPECT_EQ(store.get_task(id)->message, hint + loader + ")");
}

TEST(SetupStore, FinishedTasksAreSweptFrom601WholeSeconds) {
  ManualClock clock;
  SetupStore store(clock.fn());
  const auto t0 = clock.get();
  std::string done = start(store, "claude", "install");
  std::string running = start(store, "codex", "login");
  store.complete_task(done, "Claude Code installed successfully");

  clock.set(t0 + 600s + 900ms);  // 600 whole seconds: kept
  EXPECT_TRUE(store.get_task(done));

  clock.set(t0 + 601s);
  // The sweep runs for any id, even an unknown one.
  EXPECT_FALSE(store.get_task("unknown"));
  clock.set(t0);  // moving back shows the task was removed, not merely hidden
  EXPECT_FALSE(store.get_task(done));

  // A running task is never swept, however old.
  clock.set(t0 + 10h);
  auto task = store.get_task(running);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "running");
  EXPECT_FALSE(store.create_task_unless_running("codex", "login"));
}

TEST(SetupStore, FinishInstantLaterThanNowCountsAsJustFinished) {
  ManualClock clock;
  SetupStore store(clock.fn());
  const auto t0 = clock.get();
  std::string id = start(store, "gemini", "login");
  clock.set(t0 + 2000s);
  store.fail_task(id, "Login timed out");
  clock.set(t0);
  EXPECT_TRUE(store.get_task(id));
  // A second end overwrites the finish instant, so the 600 seconds count from it.
  store.complete_task(id, "Gemini login complete");
  clock.set(t0 + 601s);
  EXPECT_FALSE(store.get_task(id));
}

TEST(SetupStore, CheckAndCreateIsOneStepAcrossThreads) {
  SetupStore store;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> same_created{0};
  std::atomic<int> other_created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (store.create_task_unless_running("codex", "install")) ++same_created;
      // Each thread also starts a task nobody else competes for; all of them get one.
      if (store.create_task_unless_running("tool" + std::to_string(i), "install")) ++other_created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same_created.load(), 1);
  EXPECT_EQ(other_created.load(), kThreads);
  EXPECT_FALSE(store.create_task_unless_running("codex", "install"));
  // Install and login of one tool are independent.
  EXPECT_TRUE(store.create_task_unless_running("codex", "login"));
}

}  // namespace
}  // namespace ondrel::cli::setup
