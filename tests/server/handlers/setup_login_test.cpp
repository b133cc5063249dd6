// POST /cli/login through the real server with fake claude, codex and gemini: the sign-in
// commands and their standard input, the polls ending in success and in the time-out, hanging
// status commands, missing tools, and that every sign-in command is killed and drained.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/common/discovery.h"
#include "cli/setup/login_cli.h"
#include "core/runtime.h"
#include "setup_helpers.h"
#include "setup_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTimedOut = "Login timed out (exceeded 3 minutes). Please complete authentication in the browser.";

json hang(int ms = 30000) { return json::array({{{"sleep_ms", ms}}}); }

// A status command's rule: its stdin is the agent's own, so it is left unread.
json status_rule(const char* tool, json args, json steps, int call = 0) {
  json rule = {{"tool", tool}, {"args", std::move(args)}, {"stdin", "ignore"}, {"steps", std::move(steps)}};
  if (call > 0) rule["call"] = call;
  return rule;
}

std::string stat_id(const char* path) {
  struct stat st {};
  ::stat(path, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void write_credentials(const SetupServer& server) {
  std::filesystem::create_directories(server.home().path() / ".gemini");
  std::ofstream(server.home().path() / ".gemini" / "oauth_creds.json") << "{}";
}

TEST(LoginRoute, ClaudePollsUntilStatusReportsLoggedInThenKillsTheSignIn) {
  SetupServer server({"claude"});
  const json status = {"auth", "status"};
  server.tools().set_scenario(json{{"rules", json::array({
      {{"tool", "claude"}, {"args", {"auth", "login"}}, {"steps", hang()}},
      // Calls count the sign-in command as call 1.
      status_rule("claude", status, json::array({{{"line", {{"loggedIn", "true"}}}}}), 2),
      status_rule("claude", status, json::array({{{"stdout", "Signed in as someone\n"}}}), 3),
      status_rule("claude", status, json::array({{{"line", {{"loggedIn", true}}}}, {{"exit", 1}}}), 4),
      status_rule("claude", status, json::array({{{"line", {{"loggedIn", true}, {"email", "a@b.c"}}}}})),
  })}});
  const std::string id = server.start("/cli/login", "claude");
  json task = server.wait_finished(id);
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["message"], "Claude login complete");

  auto calls = calls_of(server.tools(), "claude");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["args"], (json{"auth", "login"}));
  EXPECT_EQ(calls[0]["stdin"], "");  // closed at once, nothing written
  for (const auto& call : calls) EXPECT_EQ(call["env"]["PATH"], cli::common::build_full_path());
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i]["args"], status);
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 2s));
}

TEST(LoginRoute, SignInThatNeverSucceedsIsKilledBeforeTheTaskFails) {
  SetupServer server({"claude"});
  server.tools().set_scenario(json{{"rules", json::array({
      {{"tool", "claude"}, {"args", {"auth", "login"}}, {"steps", hang()}},
      status_rule("claude", {"auth", "status"}, json::array({{{"line", {{"loggedIn", false}}}}})),
  })}});
  const auto started = std::chrono::steady_clock::now();
  const std::string id = server.start("/cli/login", "claude");
  json task = server.wait_finished(id);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // five pauses of 100 ms
  EXPECT_EQ(task, (json{{"cliId", "claude"}, {"id", id}, {"message", kTimedOut}, {"operation", "login"},
                        {"status", "failed"}}));
  auto calls = calls_of(server.tools(), "claude");
  ASSERT_EQ(calls.size(), 6u);  // the sign-in and five status tests
  // Killed and reaped before the failure was written.
  EXPECT_FALSE(process_alive(calls[0]["pid"].get<int>()));
}

TEST(LoginRoute, CodexReadsDevNullAndIsSignedInOnExitZero) {
  SetupServer server({"codex"});
  const json status = {"login", "status"};
  server.tools().set_scenario(json{{"rules", json::array({
      {{"tool", "codex"}, {"args", {"login"}}, {"steps", hang()}},
      status_rule("codex", status, json::array({{{"stdout", "Not logged in"}}, {{"exit", 1}}}), 2),
      // Hangs past the status limit: counts as "not yet" and is left running.
      status_rule("codex", status, hang(20000), 3),
      status_rule("codex", status, json::array({{{"stdout", "whatever it prints"}}})),
  })}});
  const std::string id = server.start("/cli/login", "codex");
  json task = server.wait_finished(id);
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["message"], "Codex login complete");

  auto calls = calls_of(server.tools(), "codex");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["args"], (json{"login"}));
  EXPECT_EQ(calls[0]["stdin_id"], stat_id("/dev/null"));
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 2s));
  const int hanging = calls[2]["pid"].get<int>();
  EXPECT_TRUE(process_alive(hanging));
  kill_leftover(hanging);
}

TEST(LoginRoute, GeminiAnswersYesAndWaitsForTheCredentialsFile) {
  SetupServer server({"gemini"});
  const auto creds = server.home().path() / ".gemini" / "oauth_creds.json";
  std::filesystem::create_directories(creds.parent_path());
  server.tools().set_rule({{"tool", "gemini"},
                           {"steps", json::array({{{"sleep_ms", 250}},
                                                  {{"write_file", creds.string()}, {"content", "{}"}},
                                                  {{"sleep_ms", 30000}}})}});
  const std::string id = server.start("/cli/login", "gemini");
  json task = server.wait_finished(id);
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["message"], "Gemini login complete");
  auto calls = calls_of(server.tools(), "gemini");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array());
  EXPECT_EQ(calls[0]["stdin"], "Y\n");
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 2s));
}

TEST(LoginRoute, GeminiThatNeverSignsInTimesOut) {
  SetupServer server({"gemini"});
  server.tools().set_rule({{"tool", "gemini"}, {"steps", hang()}});
  json task = server.wait_finished(server.start("/cli/login", "gemini"));
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["message"], kTimedOut);
  auto calls = calls_of(server.tools(), "gemini");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(process_alive(calls[0]["pid"].get<int>()));
}

TEST(LoginRoute, OutcomesDecidedBeforeAnyPolling) {
  struct Case {
    const char* name;
    const char* cli;
    bool credentials;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"gemini already signed in, not even installed", "gemini", true, "complete", "Gemini login complete"},
      {"gemini missing", "gemini", false, "failed", "Gemini CLI is not installed"},
      {"claude missing", "claude", false, "failed", "Claude CLI is not installed"},
      {"codex missing", "codex", true, "failed", "Codex CLI is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupServer server({}, short_limits(), /*restricted=*/true);
    if (c.credentials) write_credentials(server);
    json task = server.wait_finished(server.start("/cli/login", c.cli));
    EXPECT_EQ(task["status"], c.status);
    EXPECT_EQ(task["message"], c.message);
    EXPECT_TRUE(server.tools().calls().empty());
  }
}

TEST(LoginRoute, SignInCommandThatCannotStart) {
  for (const auto& [cli, text] : {std::pair{"claude", "Claude execution failed: "},
                                  std::pair{"codex", "Codex execution failed: "},
                                  std::pair{"gemini", "Gemini execution failed: "}}) {
    SCOPED_TRACE(cli);
    SetupServer server({}, short_limits(), /*restricted=*/true);
    const auto program = server.tools().bin() / cli;
    std::ofstream(program) << "not a program";
    ::chmod(program.c_str(), 0644);
    json task = server.wait_finished(server.start("/cli/login", cli));
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["message"], std::string(text) + "Permission denied (os error 13)");
  }
}

TEST(LoginRoute, SignInOutputIsDrainedWhileItRuns) {
  auto config = short_limits();
  config.login_attempts = 20;
  SetupServer server({"claude"}, config);
  const auto marker = server.home().path() / "flood-written";
  // Far more than a pipe holds: the command only reaches the marker if both streams are read.
  server.tools().set_scenario(json{{"rules", json::array({
      {{"tool", "claude"},
       {"args", {"auth", "login"}},
       {"steps", json::array({{{"line", {{"$repeat", "o"}, {"count", 1 << 20}}}},
                              {{"stderr", std::string(1 << 20, 'e')}},
                              {{"write_file", marker.string()}, {"content", "done"}},
                              {{"sleep_ms", 30000}}})}},
      status_rule("claude", {"auth", "status"}, json::array({{{"line", {{"loggedIn", false}}}}})),
  })}});
  json task = server.wait_finished(server.start("/cli/login", "claude"));
  EXPECT_EQ(task["message"], kTimedOut);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(LoginFlow, UnknownToolIdFailsWithoutStartingAnything) {
  FakeTools tools({"claude"});
  cli::setup::SetupStore store;
  const std::string id = store.create_task("Claude", "login");
  core::Runtime runtime(2);
  runtime.block_on(cli::setup::login_cli(store, id, "Claude", short_limits()));
  auto task = store.get_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  EXPECT_EQ(task->message, "Unknown CLI: Claude");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace ondrel::testing
