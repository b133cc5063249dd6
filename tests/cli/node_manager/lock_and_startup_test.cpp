/*
 * Checks that overlapping installs take turns and that the start-up task prepares Node.js before
 * it warms up the installed tools. Two helper coroutines start jobs together on the fixture's
 * runtime and wait for both. The lock tests slow the server down so that the jobs overlap, then
 * count downloads. The start-up tests swap in fake tools and read what was written to standard
 * error, which is empty when Node.js is usable.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <filesystem>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "cli/node_manager/install.h"
#include "cli/setup/startup_task.h"
#include "core/json.h"
#include "core/task.h"
#include "install_fixture.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/script.h"

namespace ondrel::testing {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both calls are spawned before either is joined; joining the first straight away would run them
// in sequence and the test would prove nothing. The configuration is taken by value, so it lives
// in the coroutine for as long as both calls need it.
asio::awaitable<std::pair<json, json>> two_ensure_calls(cli::node_manager::NodeConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto first = core::spawn(executor, cli::node_manager::ensure_node_reply(config));
  auto second = core::spawn(executor, cli::node_manager::ensure_node_reply(config));
  auto a = co_await first.join();
  auto b = co_await second.join();
  co_return std::pair{a.value(), b.value()};
}

asio::awaitable<json> startup_and_ensure(cli::setup::StartupConfig startup, cli::node_manager::NodeConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto task = core::spawn(executor, cli::setup::startup_task(std::move(startup)));
  auto reply = core::spawn(executor, cli::node_manager::ensure_node_reply(std::move(config)));
  auto r = co_await reply.join();
  // The task's outcome is not returned, but it has to be waited for: the caller goes on to read
  // standard error, the hit count and the lock, all of which it may still be changing.
  co_await task.join();
  co_return r.value();
}

class LockTest : public InstallTest {
 protected:
  // Slow enough that an unserialised second call would start its own download meanwhile.
  void serve_slowly(const std::string& bytes) {
    // Needed for its digest; the next line then replaces the reply on the same path with one
    // delayed by 400 ms.
    serve_archive(bytes);
    server_.serve(archive_path(), FixtureServer::Reply{200, bytes, 400ms});
  }
};

TEST_F(LockTest, TwoEnsureCallsRunOneAfterTheOtherAndDownloadOnce) {
  serve_slowly(good_archive());
  auto [a, b] = runtime_.block_on(two_ensure_calls(config()));
  EXPECT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(b["success"], true) << b.dump();
  EXPECT_EQ(a["status"]["version"], "v22.14.0");
  EXPECT_EQ(b["status"]["version"], "v22.14.0");
  // One hit for two successes means the second call waited and then found the first one's copy.
  EXPECT_EQ(server_.hits(archive_path()), 1);
  EXPECT_TRUE(fs::exists(managed() / "bin" / "node"));
  EXPECT_FALSE(fs::exists(temp()));
  // The lock is free again, so neither call kept it.
  EXPECT_EQ(cli::node_manager::node_lock().available(), 1u);
}

TEST_F(LockTest, TheStartUpTaskAndAnEnsureCallNeverRace) {
  serve_slowly(good_archive());
  cli::setup::StartupConfig startup;
  startup.node = config();
  ::testing::internal::CaptureStderr();
  auto reply = runtime_.block_on(startup_and_ensure(startup, config()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(err, "");
  // Holds whichever job gets the lock first: the other finds the finished copy and has nothing to
  // fetch.
  EXPECT_EQ(server_.hits(archive_path()), 1);
  EXPECT_TRUE(fs::exists(managed() / "bin" / "node"));
  EXPECT_EQ(cli::node_manager::node_lock().available(), 1u);
}

class StartupTest : public InstallTest {
 protected:
  // Node.js as the install tests find it; the tools only in the fake tools' folder.
  static void find_tools_in(cli::setup::StartupConfig& startup, const FakeTools& tools) {
    // The old lookup is copied into the new function before the assignment replaces it, so "node"
    // still goes to the fixture's folders and does not call itself. Every other name is searched
    // only among the fake tools, which keeps programs installed on the machine out of the test.
    startup.node.find_program = [node = startup.node.find_program, tool = programs_in({tools.bin()})](
                                    std::string_view name) { return name == "node" ? node(name) : tool(name); };
  }
};

TEST_F(StartupTest, ReportsANodeFailureOnStandardErrorAndStillWarmsUp) {
  FakeTools tools({"claude"});
  tools.set_rule(json{{"steps", json::array({json{{"stdout", "1.0.0\n"}}})}});
  cli::setup::StartupConfig startup;
  startup.node = config();  // nothing served: the download fails with 404
  find_tools_in(startup, tools);

  ::testing::internal::CaptureStderr();
  runtime_.block_on(cli::setup::startup_task(startup));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Node.js setup warning: curl failed: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // The search starts at index 1 to step over the warning already found at index 0.
  EXPECT_EQ(err.find("Node.js setup warning", 1), std::string::npos);  // once

  auto calls = tools.calls();
  // Guards the indexing below, and shows that tools which aren't installed are not started.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "claude");
  EXPECT_EQ(calls[0]["args"], json::array({"--version"}));
}

TEST_F(StartupTest, WarmsUpInstalledToolsSideBySideAndGivesUpOnAHangingOne) {
  FakeTools tools({"claude", "codex", "gemini"});
  // The second rule names no tool and covers claude and codex. Their 800 ms ends within the 1000
  // ms limit set below, while gemini's 60 s goes far past it.
  tools.set_scenario(json{{"rules",
                           json::array({
                               json{{"tool", "gemini"}, {"steps", json::array({json{{"sleep_ms", 60000}}})}},
                               json{{"steps", json::array({json{{"sleep_ms", 800}}})}},
                           })}});
  write_script(machine_bin() / "node", "echo v22.14.0\n");  // Node.js already usable
  cli::setup::StartupConfig startup;
  startup.node = config();
  startup.warm_up_limit = 1000ms;
  find_tools_in(startup, tools);

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // `block_on` holds its thread until the task ends, so it runs on another one while this thread
  // looks at the processes. The lambda refers to local variables, which must outlive it.
  auto running = std::async(std::launch::async, [&] { runtime_.block_on(cli::setup::startup_task(startup)); });
  // Side by side: all three run at once (one after the other, the first would have ended
  // before the last began).
  EXPECT_TRUE(eventually([&] { return tools.calls().size() == 3; }));
  for (const auto& call : tools.calls()) EXPECT_TRUE(process_alive(call["pid"].get<int>())) << call["tool"];
  // Waits for the task and passes on an exception it threw; the time and the captured text are
  // read only after that.
  running.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The hanging one's limit bounds the whole run, not its 60 s.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 10s);
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> names;
  int hanging_pid = 0;
  for (const auto& call : calls) {
    names.insert(call["tool"].get<std::string>());
    EXPECT_EQ(call["args"], json::array({"--version"}));
    // Remembered for the check and the clean-up below, where the negative number makes `kill`
    // address the whole process group.
    if (call["tool"] == "gemini") hanging_pid = call["pid"].get<int>();
  }
  EXPECT_EQ(names, (std::set<std::string>{"claude", "codex", "gemini"}));
  // The child past its limit is left running, not killed.
  EXPECT_TRUE(process_alive(hanging_pid));
  ::kill(-hanging_pid, SIGKILL);
  EXPECT_EQ(server_.hits(archive_path()), 0);
}

TEST_F(StartupTest, WithNothingInstalledEndsRightAfterTheNodeStep) {
  write_script(machine_bin() / "node", "echo v22.14.0\n");
  cli::setup::StartupConfig startup;
  startup.node = config();
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  runtime_.block_on(cli::setup::startup_task(startup));
  // With no tool to wait for, the warm-up limit plays no part. The fixture's lookup sees only its
  // two folders, and here they hold nothing but node.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The machine's node was good enough, so no private copy was made.
  EXPECT_FALSE(fs::exists(managed()));
}

}  // namespace
}  // namespace ondrel::testing
