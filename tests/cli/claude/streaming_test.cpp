#include "cli/claude/streaming.h"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include "claude_fixture.h"

namespace ondrel::cli::claude {

using namespace std::chrono_literals;
namespace {
namespace asio = boost::asio;
using std::chrono::milliseconds;
using ::testing::StartsWith;

class ClaudeStreamingTest : public ClaudeTest {
 protected:
  struct Run {
    RunOutcome outcome;
    std::vector<Received> messages;
  };

  // Runs a snapshot run (or a piece run when `session` is given as a piece run) and receives
  // everything it sends, as the consumer would.
  Run snapshots(std::chrono::milliseconds timeout, ClaudeTimings timings, std::size_t capacity = 16) {
    auto [tx, rx] = core::make_channel<std::string>(capacity);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = asio::co_spawn(runtime_.executor(),
                                  run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", timeout,
                                                                  std::move(tx), timings),
                                  asio::use_future);
    auto messages = run(receive_all(std::move(rx), start));
    return {outcome.get(), std::move(messages)};
  }

  Run pieces(std::optional<std::string> session, std::chrono::milliseconds timeout, std::size_t capacity = 16) {
    auto [tx, rx] = core::make_channel<std::string>(capacity);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = asio::co_spawn(runtime_.executor(),
                                  run_claude_chat_streaming(tools_.tool_path("claude"), "the prompt", session,
                                                            timeout, std::move(tx), short_timings()),
                                  asio::use_future);
    auto messages = run(receive_all(std::move(rx), start));
    return {outcome.get(), std::move(messages)};
  }

  static std::string delta_line(std::size_t bytes) {
    return R"({"line": {"type": "content_block_delta", "delta": {"text": {"$repeat": "x", "count": )" +
           std::to_string(bytes) + "}}}}";
  }
};

TEST_F(ClaudeStreamingTest, GrowthOf500BytesSendsAtOnceButNot499) {
  for (std::size_t first : {499u, 500u}) {
    rule(R"({"steps": [)" + delta_line(first) + R"(, {"sleep_ms": 600}, )" + delta_line(1) + "]}");
    auto r = snapshots(5000ms, short_timings());  // the tick never comes within the run
    ASSERT_TRUE(r.outcome) << r.outcome.error().display();
    EXPECT_EQ(r.outcome->response, std::string(first + 1, 'x'));
    ASSERT_FALSE(r.messages.empty());
    if (first == 500) {
      EXPECT_EQ(r.messages[0].text.size(), 500u);
      EXPECT_LT(r.messages[0].at, milliseconds(450));
      ASSERT_EQ(r.messages.size(), 2u);  // and the final one for the last byte
      EXPECT_EQ(r.messages[1].text.size(), 501u);
    } else {
      // Nothing until the second line brings the growth to 500.
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0].text.size(), 500u);
      EXPECT_GE(r.messages[0].at, milliseconds(550));
    }
  }
}

TEST_F(ClaudeStreamingTest, TickSendsGrowthAndTheEndSendsNothingNew) {
  rule(R"({"steps": [)" + delta_line(10) + R"(, {"sleep_ms": 800}]})");
  auto timings = short_timings();
  timings.snapshot_tick = milliseconds(200);
  auto r = snapshots(5000ms, timings);
  ASSERT_TRUE(r.outcome);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].text, std::string(10, 'x'));
  EXPECT_GE(r.messages[0].at, milliseconds(150));
  EXPECT_LT(r.messages[0].at, milliseconds(700));
}

TEST_F(ClaudeStreamingTest, ShorterResultSendsAtOnceAndIsTheAnswer) {
  rule(R"({"steps": [)" + delta_line(600) +
       R"(, {"line": {"type": "result", "result": "short", "session_id": "s9"}}, {"sleep_ms": 600}]})");
  auto r = snapshots(5000ms, short_timings());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, (CLIResult{"short", "s9", std::nullopt}));
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].text.size(), 600u);
  EXPECT_EQ(r.messages[1].text, "short");
  EXPECT_LT(r.messages[1].at, milliseconds(450));
}

TEST_F(ClaudeStreamingTest, FullChannelLosesTheSnapshot) {
  rule(R"({"steps": [)" + delta_line(600) + ", " + delta_line(600) + "]}");
  auto [tx, rx] = core::make_channel<std::string>(1);
  auto outcome = run(run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", 5000ms, std::move(tx),
                                                     short_timings()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response.size(), 1200u);
  auto messages = run(receive_all(std::move(rx), std::chrono::steady_clock::now()));
  ASSERT_EQ(messages.size(), 1u);  // the second was dropped, and the end saw no new growth
  EXPECT_EQ(messages[0].text.size(), 600u);
}

TEST_F(ClaudeStreamingTest, StreamedSessionIdsAndTheCollectedTextsOwn) {
  rule(R"({"steps": [
    {"line": {"type": "system", "session_id": "s1", "model": "m1"}},
    {"line": {"type": "assistant", "session_id": "s2", "model": "m2",
              "message": {"content": [{"type": "text", "text": "plain answer"}]}}}]})");
  auto r = snapshots(5000ms, short_timings());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, (CLIResult{"plain answer", "s2", "m1"}));

  rule(R"({"steps": [{"line": {"type": "system", "session_id": "s1"}}, {"stdout": "not json\n"},
    {"line": {"type": "content_block_delta", "delta": {"text": "{\"session_id\": \"inner\", \"result\": \"r\"}"}}}]})");
  r = snapshots(5000ms, short_timings());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, (CLIResult{"r", "inner", std::nullopt}));
}

TEST_F(ClaudeStreamingTest, StreamFailures) {
  struct Case {
    const char* name;
    std::string rule;
    CLIError error;
  };
  const Case cases[] = {
      {"output that is not UTF-8", R"({"steps": [{"stdout_hex": "7b 22 61 22 3a ff 7d 0a"}]})",
       CLIError::execution_failed("stdout read error: stream did not contain valid UTF-8")},
      {"failed exit", R"({"steps": [{"stderr": "bad"}, {"exit": 3}]})",
       CLIError::execution_failed("CLI exited with status: exit status: 3")},
      // Not the run's limit: what happened is said, after the 400 ms grace.
      {"output closed but the tool runs on", R"({"steps": [{"close_stdout": true}, {"sleep_ms": 5000}]})",
       CLIError::execution_failed("CLI closed its output but did not exit within 400ms")},
      {"failed exit after a result line with the reason",
       R"({"release": "current", "steps": [{"fail": "Not logged in \u00b7 Please run /login"}]})",
       CLIError::execution_failed("Not logged in \u00b7 Please run /login")},
      {"ended by a signal after a result line",
       R"({"steps": [{"line": {"type": "result", "is_error": true, "result": "r"}}, {"kill_self": 9}]})",
       CLIError::execution_failed("CLI exited with status: signal: 9 (SIGKILL)")},
  };
  for (const auto& c : cases) {
    rule(c.rule);
    const auto start = std::chrono::steady_clock::now();
    auto r = snapshots(3000ms, short_timings());
    ASSERT_FALSE(r.outcome) << c.name;
    EXPECT_EQ(r.outcome.error(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000)) << c.name;
  }
}

TEST_F(ClaudeStreamingTest, DeadlineKillsTheToolAndItsChildren) {
  const auto pid_file = tools_.dir() / "grandchild.pid";
  json steps = json::parse(R"([{"spawn_sleeper_ms": 30000}, {"line": {"type": "content_block_delta",
                              "delta": {"text": "a"}}}, {"sleep_ms": 30000}])");
  steps[0]["pid_file"] = pid_file.string();
  for (bool piece_run : {false, true}) {
    tools_.set_rule(json{{"steps", steps}});
    const auto start = std::chrono::steady_clock::now();
    auto r = piece_run ? pieces(std::nullopt, 1000ms) : snapshots(1000ms, short_timings());
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), CLIError::timeout(1000ms));
    const auto calls = tools_.calls();
    EXPECT_TRUE(gone_within(calls.back()["pid"].get<int>(), milliseconds(0)));  // reaped before returning
    int grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    EXPECT_TRUE(gone_within(grandchild));
  }
}

TEST_F(ClaudeStreamingTest, PieceRunArgumentsAndPieces) {
  rule(R"({"steps": [
    {"line": {"type": "assistant", "message": {"content": [
      {"type": "text", "text": "Hel"}, {"type": "tool_use"}, {"type": "text", "text": "lo"}]}}},
    {"line": {"type": "content_block_delta", "delta": {"text": "!"}}},
    {"line": {"type": "result", "result": "Final answer", "session_id": "s5"}}]})");
  auto r = pieces(std::string(), 5000ms);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_EQ(*r.outcome, (CLIResult{"Final answer", "s5", std::nullopt}));
  std::vector<std::string> texts;
  for (auto& m : r.messages) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo", "!"}));  // nothing for the result line

  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--output-format", "stream-json", "--verbose", "--allowedTools", "",
                                           "--model", "opus", "--resume", ""}));
  EXPECT_EQ(calls[0]["stdin"], "the prompt");

  r = pieces(std::nullopt, 5000ms);
  EXPECT_EQ(tools_.calls().back()["args"].size(), 8u);  // no --resume without a session
}

// Today's releases, not signed in: the reason comes as a piece and in the result line, and
// the run fails with it.
TEST_F(ClaudeStreamingTest, PieceRunFailureCarriesTheReason) {
  rule(R"({"release": "current", "steps": [{"fail": "Not logged in \u00b7 Please run /login", "session_id": "s"}]})");
  auto r = pieces(std::nullopt, 5000ms);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), CLIError::execution_failed("Not logged in \u00b7 Please run /login"));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].text, "Not logged in \u00b7 Please run /login");
}

TEST_F(ClaudeStreamingTest, ReceiverGoneKillsThePieceRun) {
  rule(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": "a"}}}, {"sleep_ms": 30000}]})");
  auto [tx, rx] = core::make_channel<std::string>(4);
  rx.close();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run(run_claude_chat_streaming(tools_.tool_path("claude"), "p", std::nullopt, 20000ms, std::move(tx),
                                               short_timings()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CLIError::execution_failed("CLI exited with status: signal: 9 (SIGKILL)"));
}

// A consumer that keeps the channel open without reading cannot hold the run past its deadline.
TEST_F(ClaudeStreamingTest, StalledReceiverIsBoundedByTheDeadline) {
  rule(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": "a"}}, "repeat": 5},
                     {"sleep_ms": 30000}]})");
  auto [tx, rx] = core::make_channel<std::string>(1);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run(run_claude_chat_streaming(tools_.tool_path("claude"), "p", std::nullopt, 500ms, std::move(tx),
                                               short_timings()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CLIError::timeout(500ms));
  EXPECT_TRUE(gone_within(tools_.calls().back()["pid"].get<int>(), milliseconds(0)));
}

}  // namespace
}  // namespace ondrel::cli::claude
