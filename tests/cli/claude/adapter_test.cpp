/*
 * Runs the Claude adapter against a scripted fake of the command-line tool and checks both sides
 * of the exchange: the arguments, stdin, environment and directory the tool was given, and the
 * answer, error, streamed pieces and stderr notice that came back. Typically a test sets a
 * scenario of rules, runs a coroutine to its end, then reads the recorded calls, which keep adding
 * up across scenarios within a test. Plan facts come from a file in the home directory instead of
 * the tool. A small chat-only adapter at the end shows what the CLIAdapter base supplies by
 * itself.
 */
#include "cli/claude/claude_adapter.h"

#include <fstream>
#include <sstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include "cli/common/discovery.h"
#include "cli/registry.h"
#include "claude_fixture.h"
#include "support/fixture_file.h"
#include "support/descriptors.h"

namespace ondrel::cli::claude {

using namespace std::chrono_literals;
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ClaudeAdapterTest : public ClaudeTest {
 protected:
  ClaudeAdapter adapter_{short_timings()};

  void remove_tool() { fs::remove(tools_.tool_path("claude")); }

  void write_claude_json(const std::string& text) {
    std::ofstream(home_.path() / ".claude.json", std::ios::binary) << text;
  }

  // A status answer for "auth status" and `chat_rule` for every other call.
  void auth_then(const std::string& status_steps, const std::string& chat_rule = R"({"steps": []})") {
    // The status rule stands first because the default chat rule has no condition and would fit
    // the status call too. Both arguments are pasted in as JSON text, so status_steps must be an
    // array and chat_rule a whole rule.
    tools_.set_scenario(json::parse(R"({"rules": [{"args_prefix": ["auth", "status"], "stdin": "ignore", "steps": )" +
                                    status_steps + "}, " + chat_rule + "]}"));
  }

  // Takes the receiver for good and is meant for use after the adapter call: the sender was moved
  // into that call, so the stream has an end to reach.
  std::vector<Received> drain(TextReceiver rx) { return run(receive_all(std::move(rx), std::chrono::steady_clock::now())); }
  std::vector<Received> drain(GrowthReceiver rx) { return run(receive_all(std::move(rx), std::chrono::steady_clock::now())); }
};

// Holds no condition, so it fits whichever call no earlier rule took; the session "new" tells a
// fresh run from a resumed one.
const char* kAnswer = R"({"steps": [{"line": {"type": "result", "result": "fresh answer", "session_id": "new"}}]})";

// What Claude Code 2.1.351 printed on the plugin's roads, replayed: the adapter takes the
// answer and the session from it as from the real tool.
TEST_F(ClaudeAdapterTest, RecordedRoadsOfTheCurrentRelease) {
  const std::string chat_road = "claude/2.1.351/p-output-format-json.jsonl";
  tools_.set_scenario(json{{"rules", json::array({testing::replay_rule(chat_road)})}});
  auto chat = run(adapter_.chat(std::nullopt, "c", "m", 10000ms));
  ASSERT_TRUE(chat) << chat.error().debug();
  // The expected values are read from the same recording that is replayed, so a replaced recording
  // brings its own expectations.
  const json chat_result = testing::recorded_value(chat_road, "result");
  EXPECT_EQ(chat->response, chat_result["result"].get<std::string>());
  EXPECT_EQ(chat->session_id, chat_result["session_id"].get<std::string>());

  const std::string pass_road = "claude/2.1.351/p-output-format-stream-json-include-partial-messages.jsonl";
  tools_.set_scenario(json{{"rules", json::array({testing::replay_rule(pass_road)})}});
  auto [tx, rx] = core::make_channel<TextGrowth>(64);
  auto pass = run(adapter_.analyze_with_base64_streaming({}, "p", 10000ms, std::move(tx)));
  const auto grown = drain(std::move(rx));
  ASSERT_TRUE(pass) << pass.error().debug();
  const json pass_result = testing::recorded_value(pass_road, "result");
  EXPECT_EQ(pass->response, pass_result["result"].get<std::string>());
  // Checked first because back() on an empty vector is undefined.
  ASSERT_FALSE(grown.empty());
  EXPECT_EQ(grown.back().text, pass->response) << "the partial result ends as the answer";
}

TEST_F(ClaudeAdapterTest, SignInFactsFromAuthStatus) {
  struct Case {
    const char* name;
    std::string steps;
    bool authenticated;
    std::optional<std::string> account;
    bool slow = false;  // run under a limit of its own, shorter than the tool takes
  };
  // The sign-in needs a JSON true: the text "true" counts as signed out. The account is built
  // apart from it, as the email with the plan in brackets, with "unknown" for a missing plan and
  // "Authenticated" for a missing email. Text that is no JSON, a non-zero exit or a timeout gives
  // neither sign-in nor account.
  const Case cases[] = {
      {"signed in", R"([{"stdout": "  {\"loggedIn\": true, \"email\": \"a@b.c\", \"subscriptionType\": \"max\"}\n "}])",
       true, "a@b.c (max)"},
      {"signed out but with an account", R"([{"stdout": "{\"loggedIn\": false, \"email\": \"a@b.c\", \"subscriptionType\": \"pro\"}"}])",
       false, "a@b.c (pro)"},
      {"no subscription type", R"([{"stdout": "{\"loggedIn\": true, \"email\": \"a@b.c\"}"}])", true, "a@b.c (unknown)"},
      {"no email", R"([{"stdout": "{\"loggedIn\": \"true\"}"}])", false, "Authenticated"},
      {"not JSON", R"([{"stdout": "Logged in as a@b.c"}])", false, std::nullopt},
      {"failed exit", R"([{"stdout": "{\"loggedIn\": true}"}, {"exit": 1}])", false, std::nullopt},
      {"slower than the limit", R"([{"sleep_ms": 3000}, {"stdout": "{\"loggedIn\": true}"}])", false, std::nullopt,
       true},
  };
  // The slow row sleeps 3000 ms against a limit of 500 ms. The other rows keep the usual adapter,
  // so a busy machine does not fail them by this short limit.
  ClaudeTimings impatient_timings = short_timings();
  impatient_timings.auth_status_limit = std::chrono::milliseconds(500);
  ClaudeAdapter impatient{impatient_timings};
  for (const auto& c : cases) {
    auth_then(c.steps);
    ClaudeAdapter& adapter = c.slow ? impatient : adapter_;
    // Each question starts the tool anew, so a row costs two calls.
    EXPECT_EQ(run(adapter.is_authenticated()), c.authenticated) << c.name;
    EXPECT_EQ(run(adapter.account_info()), c.account) << c.name;
  }
  const auto calls = tools_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["args"], json::array({"auth", "status"}));
  EXPECT_EQ(calls[0]["env"]["PATH"], common::build_full_path());
}

// With no descriptor left the status command cannot start: that is no answer of "signed out".
TEST_F(ClaudeAdapterTest, AProbeThatCannotStartIsNoSignedOut) {
  auth_then(R"([{"stdout": "{\"loggedIn\": true, \"email\": \"a@b.c\"}"}])");
  {
    // Lives in its own block so that the descriptors come back before the last check.
    ondrel::testing::DescriptorsUsedUp used_up;
    // If descriptors were still to be had, the probe would run and the test would fail for the
    // wrong reason.
    ASSERT_TRUE(used_up.exhausted());
    // Thrown, not returned: false would read as signed out, and an empty account as none known,
    // though the tool was not asked.
    EXPECT_THROW(run(adapter_.is_authenticated()), ProbeNotRun);
    EXPECT_THROW(run(adapter_.account_info()), ProbeNotRun);
  }
  // Once descriptors are back the same probe answers.
  EXPECT_TRUE(run(adapter_.is_authenticated()));
}

// The number in the closing brackets decides: 23, 24, 11 and 12 can pass by themselves, while 2
// and 13 stay until something is changed. The last text holds "os error 24" twice, once in its
// words and once as the start of 241, so a plain search for that text would wrongly accept it.
TEST(ResourceShortage, OnlyPassingShortagesOfTheSystem) {
  EXPECT_TRUE(is_resource_shortage("Too many open files (os error 24)"));
  EXPECT_TRUE(is_resource_shortage("Too many open files in system (os error 23)"));
  EXPECT_TRUE(is_resource_shortage("Resource temporarily unavailable (os error 11)"));
  EXPECT_TRUE(is_resource_shortage("Cannot allocate memory (os error 12)"));
  EXPECT_FALSE(is_resource_shortage("No such file or directory (os error 2)"));
  EXPECT_FALSE(is_resource_shortage("Permission denied (os error 13)"));
  EXPECT_FALSE(is_resource_shortage("os error 24 (os error 241)"));
}

TEST_F(ClaudeAdapterTest, PlanFactsFromClaudeJson) {
  struct Case {
    // Empty means that no file is written for the row.
    std::optional<std::string> file;
    std::optional<std::string> usage;  // compact JSON
  };
  // stripe_subscription is shown as Pro and other texts pass unchanged, even an empty one; a value
  // that is no text becomes Unknown. Extra usage needs a JSON true. Valid JSON of the wrong shape
  // still gives an answer, whereas broken JSON or a missing file gives none.
  const Case cases[] = {
      {R"({"oauthAccount": {"billingType": "stripe_subscription", "hasExtraUsageEnabled": true}})",
       R"({"hasExtraUsage":true,"plan":"Pro"})"},
      {R"({"oauthAccount": {"billingType": "team", "hasExtraUsageEnabled": "true"}})",
       R"({"hasExtraUsage":false,"plan":"team"})"},
      {R"({"oauthAccount": {"billingType": ""}})", R"({"hasExtraUsage":false,"plan":""})"},
      {R"({"oauthAccount": {"billingType": 3}})", R"({"hasExtraUsage":false,"plan":"Unknown"})"},
      {R"({"other": 1})", R"({"hasExtraUsage":false,"plan":"Unknown"})"},
      {R"([1, 2])", R"({"hasExtraUsage":false,"plan":"Unknown"})"},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file; otherwise the row without a file would read the leftover.
    fs::remove(home_.path() / ".claude.json");
    if (c.file) write_claude_json(*c.file);
    auto usage = run(adapter_.usage_info());
    // Compared as text, which also fixes the key names and rules out further keys.
    EXPECT_EQ(usage ? std::optional(usage->dump()) : std::nullopt, c.usage) << c.file.value_or("<no file>");
  }
  ::unsetenv("HOME");
  // Checked last, since HOME stays unset for the rest of the body.
  EXPECT_FALSE(run(adapter_.usage_info()).has_value());
}

TEST_F(ClaudeAdapterTest, MissingToolStartsNothing) {
  remove_tool();
  EXPECT_FALSE(adapter_.is_installed());
  EXPECT_FALSE(run(adapter_.is_authenticated()));
  EXPECT_FALSE(run(adapter_.account_info()).has_value());
  // The token fact does not depend on the tool being there, yet the health entry tested below
  // leaves it null for a tool that is not installed.
  EXPECT_EQ(run(adapter_.token_info()), json({{"status", "available"}}));

  const CLIError missing = CLIError::not_installed("claude");
  EXPECT_EQ(run(adapter_.analyze({}, "p", 1000ms)).error(), missing);
  EXPECT_EQ(run(adapter_.analyze_with_base64({}, "p", 1000ms)).error(), missing);
  EXPECT_EQ(run(adapter_.chat("s", "c", "m", 1000ms)).error(), missing);
  EXPECT_EQ(run(adapter_.chat_with_images(std::nullopt, "c", "m", {"data:image/png;base64,QUJD"}, 1000ms)).error(),
            missing);
  {
    auto [tx, rx] = core::make_channel<TextGrowth>(4);
    EXPECT_EQ(run(adapter_.analyze_with_base64_streaming({}, "p", 1000ms, std::move(tx))).error(), missing);
    // The sender is gone although nothing ran, so a consumer waiting on the channel is released.
    EXPECT_TRUE(rx.is_finished());
  }
  // Round 0 takes the text chat and round 1 the chat with images; both must end their channel in
  // the same way.
  for (int op = 0; op < 2; ++op) {
    auto [tx, rx] = core::make_channel<std::string>(4);
    Outcome outcome = op == 0 ? run(adapter_.chat_streaming("s", "c", "m", 1000ms, std::move(tx)))
                              : run(adapter_.chat_with_images_streaming("s", "c", "m", {"x"}, 1000ms, std::move(tx)));
    EXPECT_EQ(outcome.error(), missing);
    EXPECT_TRUE(rx.is_finished());
  }
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(ClaudeAdapterTest, FreshChatArgumentsAndPrompt) {
  rule(kAnswer);
  ::testing::internal::CaptureStderr();
  // No session is given, so no resume can fail and stderr has to stay empty.
  auto outcome = run(adapter_.chat(std::nullopt, "CONTEXT", "Why?", 5000ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (CLIResult{"fresh answer", "new", std::nullopt}));
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--output-format", "json", "--model", "opus"}));
  // The prompt goes in through stdin, not as an argument: the context, a blank line, then the
  // question under its heading.
  EXPECT_EQ(calls[0]["stdin"], "CONTEXT\n\nUser question:\nWhy?");
  EXPECT_EQ(calls[0]["cwd"], (home_.path() / ".ondrel/workspace").string());
}

TEST_F(ClaudeAdapterTest, ResumeTheToolCannotFindFallsBackWithANotice) {
  // The resume rule comes before kAnswer, which would otherwise answer the resume as well.
  tools_.set_scenario(json::parse(std::string(R"({"rules": [
    {"args_contain": ["--resume"], "steps": [{"stderr": "No conversation found with session ID: \n"}, {"exit": 1}]},
    )") + kAnswer + "]}"));
  ::testing::internal::CaptureStderr();
  // The session is an empty string, not a missing one: it still counts as a session to resume, and
  // --resume is passed with an empty value.
  auto outcome = run(adapter_.chat("", "C", "M", 5000ms));
  // The tool's stderr is carried into the notice unchanged, with its line break before the closing
  // bracket.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Ondrel] Session resume failed (CLI execution failed: No conversation found with session ID: \n), "
            "falling back to context reconstruction\n");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response, "fresh answer");
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The two runs differ in more than --resume: the resume also passes an empty --allowedTools, the
  // fresh text chat does not.
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--resume", "", "--output-format", "json", "--allowedTools", "",
                                           "--model", "opus"}));
  EXPECT_EQ(calls[1]["args"], json::array({"-p", "--output-format", "json", "--model", "opus"}));
  // Both runs get the full context, so the fresh one can answer without the lost session.
  EXPECT_EQ(calls[0]["stdin"], calls[1]["stdin"]);

  // When the fresh run fails too, its own error is the answer.
  tools_.set_scenario(json::parse(R"({"rules": [
    {"args_contain": ["--resume"], "steps": [{"stderr": "No conversation found with session ID: s1\n"}, {"exit": 1}]},
    {"steps": [{"stderr": "down"}, {"exit": 2}]}]})"));
  ::testing::internal::CaptureStderr();
  // The fresh run's exit 2 with "down" replaces the resume's error, which lives on in the notice
  // alone.
  outcome = run(adapter_.chat("s1", "C", "M", 5000ms));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[Ondrel] Session resume failed (CLI execution failed: No conversation found"));
  EXPECT_EQ(outcome.error(), CLIError::execution_failed("down"));
}

// A resume that fails for any other reason (the model's service, the network, the time
// limit) ends the turn with its own error: a fresh run would meet the same, and would double
// the turn's time limit.
TEST_F(ClaudeAdapterTest, ResumeThatFailsOtherwiseEndsTheTurn) {
  struct Case {
    const char* name;
    const char* resume_steps;
    std::chrono::milliseconds timeout;
    CLIError error;
  };
  // The second row lets the tool sleep 5000 ms under a limit of 300 ms, so the limit ends it.
  const Case cases[] = {
      {"an API error", R"([{"stderr": "API Error: 529 Overloaded"}, {"exit": 1}])", 5000ms,
       CLIError::execution_failed("API Error: 529 Overloaded")},
      {"the time limit", R"([{"sleep_ms": 5000}])", 300ms, CLIError::timeout(300ms)},
  };
  for (const auto& c : cases) {
    // kAnswer waits as the second rule, so a fresh run started by mistake would succeed and show
    // up as an answer.
    tools_.set_scenario(json::parse(std::string(R"({"rules": [{"args_contain": ["--resume"], "steps": )") +
                                    c.resume_steps + "}, " + kAnswer + "]}"));
    // Calls add up over the rows, so the count is taken relative to this one.
    const std::size_t before = tools_.calls().size();
    ::testing::internal::CaptureStderr();
    auto outcome = run(adapter_.chat("s1", "C", "M", c.timeout));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_EQ(tools_.calls().size(), before + 1) << c.name << ": no fresh run";
  }
}

TEST_F(ClaudeAdapterTest, ResumeThatSucceedsIsTheAnswer) {
  rule(R"({"steps": [{"stdout": "{\"result\": \"resumed\", \"session_id\": \"s1\"}"}]})");
  // An empty image list makes this an ordinary text chat, so the session is resumed.
  auto outcome = run(adapter_.chat_with_images("s1", "C", "M", {}, 5000ms));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response, "resumed");
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The session follows -p and --resume, which makes it the third argument.
  EXPECT_EQ(calls[0]["args"][2], "s1");
}

TEST_F(ClaudeAdapterTest, ChatWithImagesIsOneStreamJsonRunWithoutResume) {
  rule(kAnswer);
  // With an image the session "s1" is left out of the arguments, so the tool gets its history from
  // the context text alone.
  auto outcome = run(adapter_.chat_with_images("s1", "C", "M", {"data:image/jpeg;base64,QUJD"}, 5000ms));
  ASSERT_TRUE(outcome);
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose", "--allowedTools", "", "--model", "opus"}));
  // The whole of stdin parses as one JSON message, with the image ahead of the text; the image's
  // media type comes from its data URL.
  const json message = json::parse(calls[0]["stdin"].get<std::string>());
  EXPECT_EQ(message["message"]["content"][0]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(message["message"]["content"][1]["text"], "C\n\nUser question:\nM");
}

TEST_F(ClaudeAdapterTest, AnalyzeReadsImageFiles) {
  const fs::path dir = home_.path() / "images";
  fs::create_directories(dir);
  // Three files with the same bytes, so the name alone can change the media type: .jpg gives
  // image/jpeg, while .JPG and no extension give image/png. ABC becomes QUJD in base64.
  for (const char* name : {"a.jpg", "b.JPG", "c"}) std::ofstream(dir / name) << "ABC";
  rule(kAnswer);
  auto outcome = run(adapter_.analyze({dir / "a.jpg", dir / "b.JPG", dir / "c"}, "Analyze", 5000ms));
  ASSERT_TRUE(outcome) << outcome.error().display();
  auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string stdin_text = calls[0]["stdin"];
  // The session id is a 36-character value that the test cannot know ahead; swapping it for U
  // allows the whole message to be compared at once.
  const std::string fixed = std::regex_replace(stdin_text, std::regex(R"("session_id":"[0-9a-f-]{36}")"), "\"session_id\":\"U\"");
  EXPECT_EQ(fixed, R"({"message":{"content":[)"
                   R"({"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
                   R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
                   R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
                   R"({"text":"Analyze","type":"text"}],"role":"user"},"session_id":"U","type":"user"})");

  // One unreadable file fails the whole call, even though a.jpg could be read; the images are
  // loaded before the tool starts.
  outcome = run(adapter_.analyze({dir / "a.jpg", dir / "missing.png"}, "Analyze", 5000ms));
  EXPECT_EQ(outcome.error(), CLIError::execution_failed("Failed to read image: No such file or directory (os error 2)"));
  EXPECT_EQ(tools_.calls().size(), 1u);  // the tool was not started
}

TEST_F(ClaudeAdapterTest, StreamingChatResumePiecesComeFirst) {
  // The resume sends a piece and then fails, so "old " is already in the channel when the fresh
  // run begins.
  tools_.set_scenario(json::parse(R"({"rules": [
    {"args_contain": ["--resume"], "steps": [
      {"line": {"type": "content_block_delta", "delta": {"text": "old "}}},
      {"stderr": "No conversation found with session ID: s1\n"}, {"exit": 1}]},
    {"steps": [{"line": {"type": "content_block_delta", "delta": {"text": "new"}}}]}]})"));
  auto [tx, rx] = core::make_channel<std::string>(8);
  ::testing::internal::CaptureStderr();
  auto outcome = run(adapter_.chat_with_images_streaming("s1", "C", "M", {}, 5000ms, std::move(tx)));
  // Unlike the plain chat, the notice names the exit status and not the tool's stderr, though that
  // stderr holds the text about the lost session.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Ondrel] Streaming session resume failed (CLI execution failed: CLI exited with status: exit status: 1), "
            "falling back to context reconstruction\n");
  ASSERT_TRUE(outcome);
  // The answer is the fresh run's text; the piece already sent is not taken back, so a consumer
  // that joins the pieces gets "old new".
  EXPECT_EQ(outcome->response, "new");
  std::vector<std::string> texts;
  for (auto& m : drain(std::move(rx))) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"old ", "new"}));
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"].back(), "s1");
  EXPECT_EQ(calls[1]["args"].size(), 9u);
}

// A consumer gone during the resume ends the turn with the resume's own error: a fresh run
// would answer no one, so none is started and no fallback is noted.
TEST_F(ClaudeAdapterTest, StreamingChatWhoseConsumerLeftDuringTheResumeRunsNothingMore) {
  tools_.set_scenario(json::parse(R"({"rules": [
    {"args_contain": ["--resume"], "steps": [
      {"line": {"type": "content_block_delta", "delta": {"text": "old "}}}, {"sleep_ms": 30000}]},
    {"steps": [{"line": {"type": "content_block_delta", "delta": {"text": "new"}}}]}]})"));
  auto [tx, rx] = core::make_channel<std::string>(8);
  // Closed before the call, so the first piece finds no reader. The tool would sleep 30000 ms and
  // the limit is 20000 ms, so a quick end can come from neither.
  rx.close();
  ::testing::internal::CaptureStderr();
  auto outcome = run(adapter_.chat_with_images_streaming("s1", "C", "M", {}, 20000ms, std::move(tx)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(outcome);
  // The signal shows that the tool was killed for the lost consumer; running into the limit would
  // have given a timeout error.
  EXPECT_EQ(outcome.error(), CLIError::execution_failed("CLI exited with status: signal: 9 (SIGKILL)"));
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"].back(), "s1");
}

TEST_F(ClaudeAdapterTest, AnalysisStreamSendsSnapshots) {
  // The $repeat object makes the tool print 700 times "y" without the scenario spelling it out.
  rule(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": {"$repeat": "y", "count": 700}}}},
                     {"line": {"type": "content_block_delta", "delta": {"text": "z"}}}]})");
  auto [tx, rx] = core::make_channel<TextGrowth>(16);
  auto outcome = run(adapter_.analyze_with_base64_streaming({"data:image/png;base64,QUJD"}, "P", 5000ms, std::move(tx)));
  ASSERT_TRUE(outcome);
  auto messages = drain(std::move(rx));
  ASSERT_EQ(messages.size(), 2u);
  // Each message holds the whole text so far and not the new part: 700 characters, then 701. A
  // consumer replaces its text instead of appending, unlike with the chat pieces.
  EXPECT_EQ(messages[0].text, std::string(700, 'y'));
  EXPECT_EQ(messages[1].text, std::string(700, 'y') + "z");
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The same arguments as for the chat with images, plus the switch that asks for partial output.
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose", "--allowedTools", "", "--model", "opus",
                                           "--include-partial-messages"}));
}

TEST_F(ClaudeAdapterTest, HealthEntryAsksOnlyWhatItNeeds) {
  auth_then(R"([{"stdout": "{\"loggedIn\": true, \"email\": \"a@b.c\", \"subscriptionType\": \"max\"}"}])");
  write_claude_json(R"({"oauthAccount": {"billingType": "stripe_subscription"}})");
  std::vector<ToolEntrySource> tools;
  // The list owns the adapter and is moved into check_clis, so the second round needs a new one.
  tools.push_back({std::make_unique<ClaudeAdapter>(short_timings()), {}});
  json entries = run(check_clis(std::move(tools)));
  EXPECT_EQ(entries.dump(),
            R"J([{"accountInfo":"a@b.c (max)","authenticated":true,"displayName":"Claude","id":"claude",)J"
            R"J("installed":true,"name":"Claude Code","needsUpgrade":false,"tokenInfo":{"status":"available"},)J"
            R"J("usageInfo":{"hasExtraUsage":false,"plan":"Pro"}}])J");
  EXPECT_EQ(tools_.calls().size(), 2u);  // the status query, once for sign-in and once for the account

  auth_then(R"([{"stdout": "{\"loggedIn\": false, \"email\": \"a@b.c\"}"}])");
  // A moved-from vector has no promised content, so it is emptied before reuse.
  tools.clear();
  tools.push_back({std::make_unique<ClaudeAdapter>(short_timings()), {}});
  entries = run(check_clis(std::move(tools)));
  EXPECT_EQ(entries[0]["authenticated"], false);
  EXPECT_EQ(entries[0]["accountInfo"], nullptr);
  EXPECT_EQ(entries[0]["usageInfo"], nullptr);
  // Signed out costs one call instead of two: the account is not asked for, and the plan, though
  // its file is still there, is not reported.
  EXPECT_EQ(tools_.calls().size(), 3u);

  remove_tool();
  entries = run(check_all_clis());
  // Other tools may follow in the full check, so the count is left open and Claude is expected
  // first.
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].dump(),
            R"({"accountInfo":null,"authenticated":false,"displayName":"Claude","id":"claude","installed":false,)"
            R"("name":"Claude Code","needsUpgrade":false,"tokenInfo":null,"usageInfo":null})");
  // Still three: a missing tool is reported without starting it.
  EXPECT_EQ(tools_.calls().size(), 3u);
}

// The interface's own defaults, seen through an adapter that only chats.
class ChatOnlyAdapter final : public CLIAdapter {
 public:
  // The given answer, success or failure, is what each chat call returns, which lets a test choose
  // what the defaults have to pass on.
  explicit ChatOnlyAdapter(Outcome answer) : answer_(std::move(answer)) {}
  std::string name() const override { return "Chat Only"; }
  std::string display_name() const override { return "Chat"; }
  bool is_installed() const override { return true; }
  asio::awaitable<bool> is_authenticated() const override { co_return true; }
  asio::awaitable<std::optional<std::string>> account_info() const override { co_return std::nullopt; }
  asio::awaitable<Outcome> analyze(std::vector<fs::path>, std::string, std::chrono::milliseconds) const override {
    co_return std::unexpected(CLIError::execution_failed("unused"));
  }
  asio::awaitable<Outcome> chat(std::optional<std::string>, std::string, std::string, std::chrono::milliseconds) const override {
    // Returns a copy, so one adapter can answer several calls.
    co_return answer_;
  }

 private:
  Outcome answer_;
};

TEST_F(ClaudeAdapterTest, InterfaceDefaults) {
  ChatOnlyAdapter empty_answer(CLIResult{"", "s", std::nullopt});
  EXPECT_FALSE(run(empty_answer.token_info()).has_value());
  EXPECT_FALSE(run(empty_answer.usage_info()).has_value());
  {
    auto [tx, rx] = core::make_channel<TextGrowth>(2);
    // The default for streaming analysis falls back on analyze_with_base64, which this adapter
    // lacks, so the refusal comes through and nothing is sent.
    auto outcome = run(empty_answer.analyze_with_base64_streaming({"x"}, "p", 10ms, std::move(tx)));
    EXPECT_EQ(outcome.error().display(), "CLI execution failed: analyze_with_base64 not supported for this adapter");
    EXPECT_TRUE(drain(std::move(rx)).empty());
  }
  {
    auto [tx, rx] = core::make_channel<std::string>(2);
    // The images are dropped and chat() answers; its whole text is then sent as one piece.
    auto outcome = run(empty_answer.chat_with_images_streaming("s", "c", "m", {"a", "b"}, 10ms, std::move(tx)));
    ASSERT_TRUE(outcome);
    auto messages = drain(std::move(rx));
    // Even an empty answer is sent, so the consumer sees a piece for a chat that succeeded.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "");
  }
  {
    auto [tx, rx] = core::make_channel<std::string>(2);
    rx.close();
    // With no reader left the piece is lost, yet the chat counts as answered.
    EXPECT_TRUE(run(empty_answer.chat_streaming(std::nullopt, "c", "m", 10ms, std::move(tx))));
  }
  ChatOnlyAdapter failing(std::unexpected(CLIError::timeout(10ms)));
  {
    auto [tx, rx] = core::make_channel<std::string>(2);
    EXPECT_EQ(run(failing.chat_streaming("s", "c", "m", 10ms, std::move(tx))).error(), CLIError::timeout(10ms));
    // A failure sends no piece; the returned error is all the caller gets.
    EXPECT_TRUE(drain(std::move(rx)).empty());
  }
  // With and without an image the answers are equal, since the default passes on the text alone.
  EXPECT_EQ(run(empty_answer.chat_with_images("s", "c", "m", {}, 10ms)), run(empty_answer.chat_with_images("s", "c", "m", {"i"}, 10ms)));
}

}  // namespace
}  // namespace ondrel::cli::claude
