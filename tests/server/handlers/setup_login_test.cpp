// POST /cli/login through the real server with fake claude, codex and gemini: the sign-in
// commands and their standard input, the polls ending in success and in the time-out, hanging
// status commands, missing tools, and that every sign-in command is killed and drained.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/common/discovery.h"
#include "cli/setup/login_cli.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/scoped_env.h"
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

void write_credentials(const SetupServer& server) { write_google_credentials(server.home().path()); }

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
                                                  {{"write_file", creds.string()}, {"content", kGoogleCredentials}},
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

// A sign-in command that ends before the tool says it is signed in ends the flow at once with
// the tool's own reason: the last line of its standard error (terminal escapes left out), or
// its exit status when it wrote none. Long polling limits show it does not wait for them.
TEST(LoginRoute, SignInCommandThatEndsEarlyFailsAtOnceWithItsReason) {
  auto config = short_limits();
  config.login_attempts = 600;  // a minute of polls: only an early end finishes in time
  struct Case {
    const char* cli;
    json login_args;
    json steps;
    const char* message;
  };
  const Case cases[] = {
      {"gemini", json::array(),
       json::array({{{"stderr", "Loaded cached credentials? no\n"
                                "Please set an Auth method in your /h/.gemini/settings.json or specify one of the "
                                "following environment variables before running: GEMINI_API_KEY, "
                                "GOOGLE_GENAI_USE_VERTEXAI, GOOGLE_GENAI_USE_GCA\n\n"}},
                    {{"exit", 41}}}),
       "Gemini execution failed: Please set an Auth method in your /h/.gemini/settings.json or specify one of the "
       "following environment variables before running: GEMINI_API_KEY, GOOGLE_GENAI_USE_VERTEXAI, "
       "GOOGLE_GENAI_USE_GCA"},
      {"claude", {"auth", "login"},
       json::array({{{"stderr", "\x1b[31mError: Raw mode is not supported\x1b[39m\r\n"}}, {{"exit", 1}}}),
       "Claude execution failed: Error: Raw mode is not supported"},
      {"codex", {"login"}, json::array({{{"exit", 3}}}), "Codex execution failed: exit status: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    SetupServer server({c.cli}, config);
    json status_args = std::string(c.cli) == "claude" ? json{"auth", "status"} : json{"login", "status"};
    server.tools().set_scenario(json{{"rules", json::array({
        {{"tool", c.cli}, {"args", c.login_args}, {"steps", c.steps}},
        status_rule(c.cli, status_args, json::array({{{"line", {{"loggedIn", false}}}}, {{"exit", 1}}})),
    })}});
    json task = server.wait_finished(server.start("/cli/login", c.cli), std::chrono::seconds(20));
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["message"], c.message);
  }
}

// A tool may store its sign-in and exit on its own: the flow tests once more and completes.
TEST(LoginRoute, SignInCommandThatSignsInAndExitsCompletes) {
  auto config = short_limits();
  config.login_attempts = 600;
  SetupServer server({"gemini"}, config);
  const auto creds = server.home().path() / ".gemini" / "oauth_creds.json";
  server.tools().set_rule({{"tool", "gemini"},
                           {"steps", json::array({{{"write_file", creds.string()}, {"content", kGoogleCredentials}},
                                                  {{"stderr", "No input provided via stdin.\n"}},
                                                  {{"exit", 1}}})}});
  std::filesystem::create_directories(creds.parent_path());
  json task = server.wait_finished(server.start("/cli/login", "gemini"), std::chrono::seconds(20));
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["message"], "Gemini login complete");
}

// Started without a terminal, Gemini signs in only by a method its settings select: the flow
// selects the Google sign-in where nothing is selected, in the key the release reads, and
// keeps everything else of the file; a selection the user made, or a file the agent cannot
// read as JSON, is left as it is.
TEST(LoginRoute, GeminiSettingsSelectTheGoogleSignInBeforeTheRun) {
  struct Case {
    const char* name;
    std::optional<std::string> release;  // none: the tool is not laid out as npm installs it
    std::optional<std::string> settings;
    std::string expected;  // the file afterwards, as JSON; or the exact text when not JSON
  };
  const Case cases[] = {
      {"no settings file", std::nullopt, std::nullopt, R"({"security": {"auth": {"selectedType": "oauth-personal"}}})"},
      {"today's release, other settings kept", "0.72.0", R"({"ui": {"theme": "Dracula"}, "security": {"folderTrust": {}}})",
       R"({"ui": {"theme": "Dracula"}, "security": {"folderTrust": {}, "auth": {"selectedType": "oauth-personal"}}})"},
      {"a release before 0.3", "0.2.2", R"({"theme": "Dracula"})",
       R"({"theme": "Dracula", "selectedAuthType": "oauth-personal"})"},
      {"a method the user chose", "0.72.0", R"({"security": {"auth": {"selectedType": "vertex-ai"}}})",
       R"({"security": {"auth": {"selectedType": "vertex-ai"}}})"},
      {"an older release's selection", "0.72.0", R"({"selectedAuthType": "gemini-api-key"})",
       R"({"selectedAuthType": "gemini-api-key"})"},
      {"comments the tool allows", "0.72.0", "{\n  // mine\n  \"ui\": {}\n}", "{\n  // mine\n  \"ui\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupServer server({"gemini"});
    if (c.release) install_gemini_release(server.tools(), server.home().path() / "pkg", *c.release);
    const auto settings = server.home().path() / ".gemini" / "settings.json";
    if (c.settings) {
      std::filesystem::create_directories(settings.parent_path());
      std::ofstream(settings) << *c.settings;
    }
    server.tools().set_rule({{"tool", "gemini"}, {"steps", hang()}});
    json task = server.wait_finished(server.start("/cli/login", "gemini"));
    EXPECT_EQ(task["message"], kTimedOut);
    ASSERT_EQ(server.tools().calls().size(), 1u);
    const std::string text = core::read_file(settings).value_or("<none>");
    auto parsed = core::parse_json(text);
    if (parsed) {
      EXPECT_EQ(*parsed, json::parse(c.expected));
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// The page a tool asks the user to open, printed on either stream, is in the log once it
// appears (each link once, terminal escapes left out), while the flow still runs.
TEST(LoginRoute, SignInLinksAreLoggedAsTheyAppear) {
  auto config = short_limits();
  config.login_attempts = 600;
  SetupServer server({"codex", "claude"}, config);
  const auto log_path = server.home().path() / ".ondrel" / "logs" / "ondrel.log";
  ASSERT_TRUE(core::open_log_file(log_path));
  const std::string codex_url = "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_x&state=s1";
  const std::string claude_url = "https://claude.ai/oauth/authorize?code=true&client_id=c&state=s2";
  server.tools().set_scenario(json{{"rules", json::array({
      {{"tool", "codex"}, {"args", {"login"}}, {"stdin", "ignore"},
       {"steps", json::array({{{"stderr", "Starting local login server on http://localhost:1455.\n"
                                          "If your browser did not open, navigate to this URL to authenticate:\n\n" +
                                              codex_url + "\n"}},
                              {{"stderr", codex_url + "\n"}},
                              {{"sleep_ms", 30000}}})}},
      {{"tool", "claude"}, {"args", {"auth", "login"}},
       {"steps", json::array({{{"stdout", "Opening browser to sign in\xE2\x80\xA6\n"}},
                              {{"stdout", "Browser didn't open? Use the url below to sign in (c to copy)\n\n\x1b[2m"}},
                              {{"stdout", claude_url.substr(0, 20)}},
                              {{"sleep_ms", 100}},
                              {{"stdout", claude_url.substr(20) + "\x1b[22m\n"}},
                              {{"sleep_ms", 30000}}})}},
      status_rule("codex", {"login", "status"}, json::array({{{"stderr", "Not logged in\n"}}, {{"exit", 1}}})),
      status_rule("claude", {"auth", "status"}, json::array({{{"line", {{"loggedIn", false}}}}, {{"exit", 1}}})),
  })}});
  const std::string codex_task = server.start("/cli/login", "codex");
  const std::string claude_task = server.start("/cli/login", "claude");
  const auto logged = [&] { return core::read_file(log_path).value_or(""); };
  EXPECT_TRUE(eventually([&] {
    const std::string text = logged();
    return text.find(codex_url) != std::string::npos && text.find(claude_url) != std::string::npos;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(server.get("/cli/setup/" + codex_task)["status"], "running");
  const std::string text = logged();
  EXPECT_NE(text.find("[INFO] [login] Codex: " + codex_url + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] [login] Codex: Starting local login server on http://localhost:1455.\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] [login] Claude: " + claude_url + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(codex_url), text.rfind(codex_url)) << "each link once";
  EXPECT_EQ(text.find("Browser didn't open"), std::string::npos) << "lines without a link stay out";
  core::close_log_file();
}

// Each tool's sign-in as its release of today plays it (the fake tools' cuts of the real
// ones): the link it prints reaches the log, and the browser that finishes the sign-in ends
// the flow; Gemini with no display to open a browser on ends at once with its own reason,
// after the flow selected the Google sign-in (without it the tool refuses for another reason).
TEST(LoginRoute, TodaysReleasesSignInWithTheLinkInTheLog) {
  auto config = short_limits();
  config.login_attempts = 600;
  struct Case {
    const char* cli;
    std::optional<std::string> display;
    const char* status;
    std::string message;
    const char* link;  // the start of the logged line, when one is logged
    bool broken_config = false;  // ~/.claude.json is not JSON
  };
  const Case cases[] = {
      {"claude", std::nullopt, "complete", "Claude login complete", "[INFO] [login] Claude: https://claude.ai/oauth/authorize?"},
      {"codex", std::nullopt, "complete", "Codex login complete", "[INFO] [login] Codex: https://auth.openai.com/oauth/authorize?"},
      {"gemini", ":99", "complete", "Gemini login complete", "[INFO] [login] Gemini: https://accounts.google.com/o/oauth2/v2/auth?"},
      {"gemini", std::nullopt, "failed",
       "Gemini execution failed: Manual authorization is required but the current session is non-interactive. Please "
       "run the Gemini CLI in an interactive terminal to log in, provide a GEMINI_API_KEY, or ensure Application "
       "Default Credentials are configured.",
       nullptr},
      {"claude", std::nullopt, "failed",
       "Claude execution failed: Configuration error in <home>/.claude.json: JSON Parse error: Unexpected identifier "
       "\"x\"",
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cli) + (c.display ? " with a display" : "") + (c.broken_config ? " broken" : ""));
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv key("GEMINI_API_KEY", std::nullopt);
    SetupServer server({c.cli}, config);
    const auto log_path = server.home().path() / ".ondrel" / "logs" / "ondrel.log";
    ASSERT_TRUE(core::open_log_file(log_path));
    if (c.broken_config) std::ofstream(server.home().path() / ".claude.json") << "x";
    server.tools().set_scenario(json{{"rules", json::array({
        {{"tool", c.cli}, {"args_lack", {"status"}}, {"steps", json::array({{{"sign_in", {{"browser_ms", 5000}}}}})}},
        {{"tool", c.cli}, {"stdin", "ignore"}, {"steps", json::array({{{"sign_in", json::object()}}})}},
    })}});
    const std::string id = server.start("/cli/login", c.cli);
    if (c.link) {
      // In the log while the user is still in the browser (Gemini prints it without a line end).
      EXPECT_TRUE(eventually([&] { return core::read_file(log_path).value_or("").find(c.link) != std::string::npos; }));
      EXPECT_EQ(server.get("/cli/setup/" + id)["status"], "running");
    }
    json task = server.wait_finished(id, std::chrono::seconds(30));
    EXPECT_EQ(task["status"], c.status);
    std::string message = c.message;
    if (const auto at = message.find("<home>"); at != std::string::npos) {
      message.replace(at, 6, server.home().path().string());
    }
    EXPECT_EQ(task["message"], message);
    core::close_log_file();
  }
}

TEST(LoginFlow, UnknownToolIdFailsWithoutStartingAnything) {
  FakeTools tools({"claude"});
  cli::setup::SetupStore store;
  const std::string id = store.create_task_unless_running("Claude", "login").value();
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
