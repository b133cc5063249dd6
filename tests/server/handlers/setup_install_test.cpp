// POST /cli/install through the real server with a fake npm: each outcome text, the command
// line and environment npm gets, the time limit, and the one-install-at-a-time rule.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/common/discovery.h"
#include "setup_helpers.h"
#include "setup_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Drives installs that run in the background: a test sets what the fake npm will do, posts the
// request through start, which gives the task's id, and then has wait_finished return the ended
// task. The rule must be in place before start, since npm may run at once. Besides the task's
// status and message, the tests read the calls the fake tools recorded, which show whether npm ran
// and with what arguments and environment.
const std::string kNpmMissing = "Node.js/npm is not installed. Please install from nodejs.org.";

json npm_rule(json steps) { return json{{"tool", "npm"}, {"stdin", "ignore"}, {"steps", std::move(steps)}}; }

TEST(InstallRoute, ToolIdMustMatchExactly) {
  SetupServer server({"npm"});
  for (const char* cli : {"Claude", "claude ", "", "npm", "GEMINI"}) {
    for (const char* route : {"/cli/install", "/cli/login"}) {
      EXPECT_EQ(server.post(route, cli_body(cli)), (json{{"error", "Invalid CLI"}})) << route << " " << cli;
    }
  }
  // A task started by mistake would call npm a little after the reply, so the test gives it time
  // to show up before it checks that no call was recorded.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.tools().calls().empty());
}

struct InstallCase {
  const char* name;
  std::vector<std::string> tools;  // fake tools present (restricted lookup)
  const char* cli;
  // An empty array also means that npm must not run at all; OutcomeTexts derives the expected
  // number of calls from it.
  json npm_steps;
  const char* status;
  std::string message;
};

TEST(InstallRoute, OutcomeTexts) {
  const std::string loader_error =
      "dyld[123]: Library not loaded: /opt/homebrew/opt/icu4c/lib/libicuuc.73.dylib\n  Referenced from: "
      "/opt/homebrew/Cellar/node/21.1.0/bin/node\n  Reason: tried: '/opt/homebrew/opt/icu4c/lib/libicuuc.73.dylib'";
  // The quoted part is cut from the whole failure text, prefix included. "Installation failed: "
  // takes 21 of the 120 characters, leaving 99 of the loader error, so the cut falls in its second
  // line and the line break stays in the message.
  const std::string quoted = ("Installation failed: " + loader_error).substr(0, 120);
  // The failure rows fix how stderr becomes the message: stdout is left out, trailing blanks and
  // newlines are kept, and a byte that is not UTF-8 turns into U+FFFD, so 41 ff 42 reads as A, the
  // replacement character, B. Death by a signal is reported like a non-zero exit.
  const std::vector<InstallCase> cases = {
      {"npm missing", {}, "claude", json::array(), "failed", kNpmMissing},
      {"npm missing wins over installed tool", {"claude"}, "claude", json::array(), "failed", kNpmMissing},
      {"already installed", {"npm", "codex"}, "codex", json::array(), "complete", "already_installed"},
      {"npm succeeds", {"npm"}, "gemini", json::array({{{"npm", json::object()}}}), "complete",
       "@google/gemini-cli installed successfully"},
      {"npm fails with stderr", {"npm"}, "claude",
       json::array({{{"stdout", "noise"}}, {{"stderr", "npm ERR! code E404\n  \n"}}, {{"exit", 1}}}), "failed",
       "Installation failed: npm ERR! code E404\n  \n"},
      {"npm fails silently", {"npm"}, "codex", json::array({{{"exit", 2}}}), "failed", "Installation failed: "},
      {"npm killed", {"npm"}, "codex", json::array({{{"stderr", "bye"}}, {{"kill_self", 9}}}), "failed",
       "Installation failed: bye"},
      {"invalid UTF-8 on stderr", {"npm"}, "codex", json::array({{{"stderr_hex", "41 ff 42"}}, {{"exit", 1}}}),
       "failed", "Installation failed: A\xEF\xBF\xBD" "B"},
      {"loader failure", {"npm"}, "claude", json::array({{{"stderr", loader_error}}, {{"exit", 1}}}), "failed",
       "Node.js dependency error. Run `brew reinstall node` in Terminal to fix. (" + quoted + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupServer server({}, short_limits(), /*restricted=*/true);
    for (const auto& tool : c.tools) {
      // The links are made after the server has started but before the request, so the lookup has
      // to happen when the install runs. One fake program serves under each tool's name.
      std::filesystem::create_symlink(ONDREL_FAKE_TOOL, server.tools().bin() / tool);
    }
    server.tools().set_rule(npm_rule(c.npm_steps));
    const std::string id = server.start("/cli/install", c.cli);
    json task = server.wait_finished(id);
    // Comparing the whole object also fails the test on a missing or additional field.
    EXPECT_EQ(task, (json{{"cliId", c.cli}, {"id", id}, {"message", c.message}, {"operation", "install"},
                          {"status", c.status}}));
    const bool npm_runs = c.npm_steps.size() > 0;
    EXPECT_EQ(calls_of(server.tools(), "npm").size(), npm_runs ? 1u : 0u);
  }
}

TEST(InstallRoute, NpmGetsTheInstallCommandAndTheFullPath) {
  ::setenv("ONDREL_SETUP_MARKER", "kept", 1);
  // The marker is set before the server starts and removed only after the install has finished, so
  // npm can inherit it at whatever moment it is launched.
  SetupServer server({"npm"});
  server.tools().set_rule(npm_rule(json::array({{{"npm", json::object()}}})));
  const std::string id = server.start("/cli/install", "claude");
  EXPECT_EQ(server.wait_finished(id)["message"], "@anthropic-ai/claude-code installed successfully");
  ::unsetenv("ONDREL_SETUP_MARKER");

  auto calls = calls_of(server.tools(), "npm");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], (json{"install", "-g", "@anthropic-ai/claude-code"}));
  EXPECT_EQ(calls[0]["env"]["PATH"], cli::common::build_full_path());
  // Shows that npm inherits the agent's environment, with PATH replaced, instead of getting a
  // newly built one.
  EXPECT_EQ(calls[0]["env"]["ONDREL_SETUP_MARKER"], "kept");
  EXPECT_EQ(calls[0]["env"]["HOME"], server.home().path().string());
  // A parent-death signal would have the kernel signal npm when its parent goes away; 0 means none
  // is set.
  EXPECT_EQ(calls[0]["pdeathsig"], 0) << "an install must outlive the agent";
}

TEST(InstallRoute, NpmThatCannotStartIsAnExecutionError) {
  SetupServer server({}, short_limits(), /*restricted=*/true);
  const auto npm = server.tools().bin() / "npm";
  // The file exists but mode 0644 lets nobody execute it. The lookup still finds it, so the
  // failure comes from starting it, with EACCES (13), and not as the text for a missing npm.
  std::ofstream(npm) << "not a program";
  ::chmod(npm.c_str(), 0644);
  const std::string id = server.start("/cli/install", "gemini");
  EXPECT_EQ(server.wait_finished(id)["message"], "Execution error: Permission denied (os error 13)");
}

TEST(InstallRoute, NpmPastTheLimitFailsAndIsLeftRunning) {
  SetupServer server({"npm"});
  server.tools().set_rule(npm_rule(json::array({{{"sleep_ms", 20000}}})));
  const auto started = std::chrono::steady_clock::now();
  const std::string id = server.start("/cli/install", "codex");
  json task = server.wait_finished(id);
  // The lower bound rules out a task that reports a timeout without having waited.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(task["status"], "failed");
  // The 120s is fixed wording, not the time that passed: npm sleeps for only 20 seconds and is
  // still alive below.
  EXPECT_EQ(task["message"], "Installation timed out (exceeded 120s)");

  auto calls = calls_of(server.tools(), "npm");
  ASSERT_EQ(calls.size(), 1u);
  const int pid = calls[0]["pid"].get<int>();
  EXPECT_TRUE(process_alive(pid));
  // The agent leaves npm running, so the test has to end it or it would sleep on after the test.
  kill_leftover(pid);
}

TEST(InstallRoute, OnlyOneInstallOfAToolRunsAtATime) {
  SetupServer server({"npm"});
  // The 800 ms keep the first install busy while the other requests arrive; only then does the npm
  // step put the tool in place.
  server.tools().set_rule(npm_rule(json::array({{{"sleep_ms", 800}}, {{"npm", json::object()}}})));

  constexpr int kRequests = 8;
  std::vector<json> replies(kRequests);
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
    // i is captured by value because the loop goes on changing it. The replies are read after the
    // joins.
    senders.emplace_back([&, i] { replies[i] = server.post("/cli/install", cli_body("codex")); });
  }
  for (auto& t : senders) t.join();

  std::string id;
  int refused = 0;
  for (const auto& reply : replies) {
    if (reply.contains("setupId")) {
      EXPECT_TRUE(id.empty()) << "a second setupId: " << reply.dump();
      id = reply["setupId"];
    } else {
      EXPECT_EQ(reply, (json{{"error", "Installation already in progress"}}));
      ++refused;
    }
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(refused, kRequests - 1);

  // A sign-in of the same tool and an install of another are independent of it.
  EXPECT_FALSE(server.start("/cli/login", "codex").empty());
  EXPECT_FALSE(server.start("/cli/install", "claude").empty());

  EXPECT_EQ(server.wait_finished(id)["message"], "@openai/codex installed successfully");
  // Once it has ended, the next install of the tool is accepted with a new id.
  const std::string again = server.start("/cli/install", "codex");
  EXPECT_NE(again, id);
  EXPECT_EQ(server.wait_finished(again)["message"], "already_installed");
  // The two calls are the first codex install and the claude one. The repeated codex install finds
  // the tool and does not run npm.
  EXPECT_EQ(calls_of(server.tools(), "npm").size(), 2u);
}

// npm's success counts only when the agent then finds the tool where /health looks: an npm
// whose global prefix lies outside those folders fails the install with where it put it.
TEST(InstallRoute, ToolThatNpmPutsWhereTheAgentDoesNotLookFailsTheInstall) {
  SetupServer server({}, short_limits(), /*restricted=*/true);
  std::filesystem::create_symlink(ONDREL_FAKE_TOOL, server.tools().bin() / "npm");
  const auto prefix = server.home().path() / "npm-global";
  struct Case {
    json steps;
    std::string message;
  };
  const Case cases[] = {
      {json::array({{{"npm", {{"prefix", prefix.string()}}}}}),
       "@google/gemini-cli was installed by npm into " + (prefix / "bin").string() +
           ", but the agent does not search there for gemini"},
      // An npm that cannot say where its prefix is.
      {json::array({{{"stdout", "added 1 package\n"}}}),
       "@google/gemini-cli was installed by npm, but the agent does not find gemini in the folders it searches"},
  };
  for (const auto& c : cases) {
    // The rule answers both npm calls of an install. In the second case the prefix query therefore
    // also gets "added 1 package", which names no folder, and the message leaves the location out.
    server.tools().set_rule(npm_rule(c.steps));
    json task = server.wait_finished(server.start("/cli/install", "gemini"));
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["message"], c.message);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(prefix / "bin" / "gemini")) << "npm did put it there";
  auto calls = calls_of(server.tools(), "npm");
  // Each of the two installs runs npm twice, first install -g and then prefix -g to learn where
  // the tool went, so calls[1] is the first case's query.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1]["args"], (json{"prefix", "-g"}));
  EXPECT_EQ(calls[1]["env"]["PATH"], cli::common::build_full_path());
}

TEST(InstallRoute, TaskThatThrowsIsFailedNotLeftRunning) {
  auto config = short_limits();
  // Replaces the program lookup, so the exception is thrown inside the task. Its what() text must
  // end up in the message after "Task join error: ".
  config.find_program = [](std::string_view) -> std::optional<std::filesystem::path> {
    throw std::runtime_error("lookup exploded");
  };
  SetupServer server({}, config);
  const std::string id = server.start("/cli/install", "claude");
  json task = server.wait_finished(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["message"], "Task join error: lookup exploded");
  // The tool is free for a new attempt.
  EXPECT_NE(server.start("/cli/install", "claude"), id);
}

}  // namespace
}  // namespace ondrel::testing
