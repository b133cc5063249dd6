/*
 * Runs the two kinds of Claude streaming run against a scripted fake of the tool and checks what
 * the consumer receives, when, and what the run returns. A test sets a rule, a JSON list of steps
 * for the fake, then starts a run that owns the sending half of a channel. Snapshot runs report an
 * answer as it grows and drop what finds no room; piece runs hand on each text as it comes and
 * wait for room. Later tests cover failures, time limits and a receiver that is gone or stalled.
 */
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
  // On a TextGrowth channel a message's `text` is the answer rebuilt so far, not the added part.
  // `at` counts from just before the run is spawned, so it includes the start of the tool's
  // process.
  struct Run {
    RunOutcome outcome;
    std::vector<Received> messages;
  };

  // Runs a snapshot run (or a piece run when `session` is given as a piece run) and receives
  // everything it sends, as the consumer would.
  Run snapshots(std::chrono::milliseconds timeout, ClaudeTimings timings, std::size_t capacity = 16) {
    auto [tx, rx] = core::make_channel<TextGrowth>(capacity);
    const auto start = std::chrono::steady_clock::now();
    // Spawned as a future so that this thread can receive meanwhile. Waiting for the outcome first
    // would leave the channel undrained: beyond `capacity` messages a snapshot would be lost and a
    // piece run would sit until its deadline.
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

  // The fake expands `$repeat`, so the rule stays short whatever the size of the text.
  static std::string delta_line(std::size_t bytes) {
    return R"({"line": {"type": "content_block_delta", "delta": {"text": {"$repeat": "x", "count": )" +
           std::to_string(bytes) + "}}}}";
  }
};

// With 499 bytes first, the growth stays one below the threshold, and only the byte after the 600
// ms pause brings it to 500, so one message arrives late and the end has nothing left to send.
// With 500 bytes first, the message leaves before the pause, and the last byte, a growth of 1,
// waits for the end of the run.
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
  // Ten bytes are far from the 500 that send at once, and the message must arrive before the 800
  // ms pause is over, so neither growth nor the end can have sent it. Later ticks find nothing
  // new.
  timings.snapshot_tick = milliseconds(200);
  auto r = snapshots(5000ms, timings);
  ASSERT_TRUE(r.outcome);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].text, std::string(10, 'x'));
  EXPECT_GE(r.messages[0].at, milliseconds(150));
  EXPECT_LT(r.messages[0].at, milliseconds(700));
}

TEST_F(ClaudeStreamingTest, ShorterResultSendsAtOnceAndIsTheAnswer) {
  // The result takes the answer from 600 bytes to 5, so a rule on growth alone would never send
  // it. The pause after it tells sending at once from sending at the end.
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
  auto [tx, rx] = core::make_channel<TextGrowth>(1);
  // Nothing receives until the run is over, unlike in `snapshots()`. The first 600 bytes take the
  // only place in the channel, and the snapshot at 1200 bytes finds it taken; the run must neither
  // wait nor fail because of that.
  auto outcome = run(run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", 5000ms, std::move(tx),
                                                     short_timings()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response.size(), 1200u);
  auto messages = run(receive_all(std::move(rx), std::chrono::steady_clock::now()));
  ASSERT_EQ(messages.size(), 1u);  // the second was dropped, and the end saw no new growth
  EXPECT_EQ(messages[0].text.size(), 600u);
}

// A snapshot costs what grew: the messages of a long answer carry its bytes once in all, and
// each one rebuilds a beginning of the answer.
TEST_F(ClaudeStreamingTest, SnapshotsHandOnOnlyWhatGrew) {
  rule(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": {"$repeat": "x", "count": 1000}}},
                      "repeat": 2000}]})");
  // Each of the 2000 lines adds 1000 bytes, enough to send at once, and nothing is read until the
  // run is over. The capacity must hold all those messages, as dropped ones would spoil the sums
  // below.
  auto [tx, rx] = core::make_channel<TextGrowth>(4096);
  auto outcome = run(run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", 20000ms, std::move(tx),
                                                     short_timings()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->response.size(), 2'000'000u);
  std::size_t carried = 0;
  std::string rebuilt;
  for (auto message = rx.try_receive(); message; message = rx.try_receive()) {
    // The answer only grows here, so each message keeps all that came before. Whole texts instead
    // would add up to 1000 + 2000 + ... + 2,000,000, or 2,001,000,000 bytes.
    EXPECT_EQ(message->kept, rebuilt.size());
    carried += message->added.size();
    apply_growth(rebuilt, std::move(*message));
  }
  EXPECT_EQ(carried, 2'000'000u);
  EXPECT_EQ(rebuilt, outcome->response);
}

// A "result" that rewrites the answer keeps only the common beginning; the receiver rebuilds
// the rewritten text, not the old one with the new appended.
TEST_F(ClaudeStreamingTest, RewrittenAnswerKeepsOnlyTheCommonBeginning) {
  // The two texts share one byte: "aaa..." and "abab..." part at the second. The new text has 800
  // bytes to the old one's 600, so a receiver that merely appended the 200 bytes of extra length
  // would end up with a wrong answer.
  rule(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": {"$repeat": "a", "count": 600}}}},
                     {"line": {"type": "result", "result": {"$repeat": "ab", "count": 400}}}]})");
  auto r = snapshots(5000ms, short_timings());
  ASSERT_TRUE(r.outcome);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].text, std::string(600, 'a'));
  std::string rewritten;
  for (int i = 0; i < 400; ++i) rewritten += "ab";
  EXPECT_EQ(r.messages[1].text, rewritten);
  EXPECT_EQ(r.outcome->response, rewritten);
}

// The tick races the read of the next line; when it wins, the line read meanwhile is kept.
TEST_F(ClaudeStreamingTest, ATickOfOneMillisecondLosesNoLine) {
  // One write per line, as a tool prints them, so that reads often wait for the next one.
  json steps = json::array();
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // Numbers make each piece distinct, so a lost, doubled or swapped line changes the text, which
    // comes to 108,890 bytes. The pieces hold digits and a comma only, so they can go into the
    // JSON line without escaping.
    const std::string piece = std::to_string(i) + ",";
    steps.push_back({{"stdout", R"({"type":"content_block_delta","delta":{"text":")" + piece + R"("}})" + "\n"}});
    expected += piece;
  }
  rule(json{{"steps", std::move(steps)}}.dump());
  auto timings = short_timings();
  timings.snapshot_tick = milliseconds(1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = snapshots(30000ms, timings);
    ASSERT_TRUE(r.outcome) << r.outcome.error().display();
    ASSERT_EQ(r.outcome->response, expected) << "attempt " << attempt;
    for (const auto& message : r.messages) ASSERT_TRUE(expected.starts_with(message.text)) << "attempt " << attempt;
  }
}

// A chat on images hands on snapshots, as its client shows them: each message is the whole
// text so far, on 500 bytes of growth, on a tick with growth, on a shorter result and at the
// end; one that finds the channel full is dropped.
TEST_F(ClaudeStreamingTest, ChatOnImagesSendsWholeSnapshots) {
  // Does the work of `snapshots()` over a channel of strings. The element type of the channel
  // decides the form of the messages: here the whole text each time, there the growth.
  const auto chat_snapshots = [&](std::size_t capacity, ClaudeTimings timings) {
    auto [tx, rx] = core::make_channel<std::string>(capacity);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = asio::co_spawn(runtime_.executor(),
                                  run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", 5000ms,
                                                                  std::move(tx), timings),
                                  asio::use_future);
    auto messages = run(receive_all(std::move(rx), start));
    return Run{outcome.get(), std::move(messages)};
  };
  const std::string x700(700, 'x'), x1310(1310, 'x');
  // The first 700 bytes go out at once. The next 10 are too few, and the 600 after the pause make
  // the growth since the last message 610, hence a message of 1310 bytes. The result is shorter
  // and goes out as it comes, which leaves nothing for the end.
  rule(R"({"steps": [)" + delta_line(700) + ", " + delta_line(10) + R"(, {"sleep_ms": 300}, )" + delta_line(600) +
       R"(, {"line": {"type": "result", "result": "short"}}]})");
  auto r = chat_snapshots(16, short_timings());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->response, "short");
  std::vector<std::string> texts;
  for (auto& m : r.messages) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{x700, x1310, "short"}));

  // The tick hands on growth below 500 bytes, and the end what grew after it.
  auto timings = short_timings();
  timings.snapshot_tick = milliseconds(300);
  // Ten bytes wait for the tick at about 300 ms. The other 5 come after the 700 ms pause with the
  // tool about to exit, so the end hands on the text of 15.
  rule(R"({"steps": [)" + delta_line(10) + R"(, {"sleep_ms": 700}, )" + delta_line(5) + "]}");
  r = chat_snapshots(16, timings);
  ASSERT_TRUE(r.outcome);
  texts.clear();
  for (auto& m : r.messages) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(10, 'x'), std::string(15, 'x')}));
  EXPECT_LT(r.messages[0].at, milliseconds(650));

  // With the channel full the snapshot is lost; the next one is whole again.
  rule(R"({"steps": [)" + delta_line(700) + ", " + delta_line(10) + "]}");
  auto [tx, rx] = core::make_channel<std::string>(1);
  auto outcome = run(run_claude_with_stdin_streaming(tools_.tool_path("claude"), "{}", 5000ms, std::move(tx),
                                                     short_timings()));
  ASSERT_TRUE(outcome);
  texts.clear();
  for (auto message = rx.try_receive(); message; message = rx.try_receive()) texts.push_back(*message);
  EXPECT_EQ(texts, (std::vector<std::string>{x700}));
}

TEST_F(ClaudeStreamingTest, StreamedSessionIdsAndTheCollectedTextsOwn) {
  // When the lines disagree, the later session id wins (s2 over s1), but the first model stays (m1
  // over m2).
  rule(R"({"steps": [
    {"line": {"type": "system", "session_id": "s1", "model": "m1"}},
    {"line": {"type": "assistant", "session_id": "s2", "model": "m2",
              "message": {"content": [{"type": "text", "text": "plain answer"}]}}}]})");
  auto r = snapshots(5000ms, short_timings());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, (CLIResult{"plain answer", "s2", "m1"}));

  // A line that is not JSON is passed over. The collected delta text is itself a JSON object, and
  // once it is read as one, its `result` becomes the answer and its `session_id` takes precedence
  // over the s1 of the stream.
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
  // The cases fix where the message of a failed exit comes from. A result line gives the reason
  // only if it reports a failure, standard error is empty and the tool exited by itself; several
  // `errors` are joined with "; ". In the other failed exits the message is the exit status or
  // signal, and the text on standard error is not quoted.
  const Case cases[] = {
      {"output that is not UTF-8", R"({"steps": [{"stdout_hex": "7b 22 61 22 3a ff 7d 0a"}]})",
       CLIError::execution_failed("stdout read error: stream did not contain valid UTF-8")},
      {"failed exit", R"({"steps": [{"stderr": "bad"}, {"exit": 3}]})",
       CLIError::execution_failed("CLI exited with status: exit status: 3")},
      // Killed after the 400 ms grace, and reported with the run's own limit.
      {"output closed but the tool runs on", R"({"steps": [{"close_stdout": true}, {"sleep_ms": 5000}]})",
       CLIError::timeout(3000ms)},
      {"failed exit after a result line with the reason",
       R"({"release": "current", "steps": [{"fail": "Not logged in \u00b7 Please run /login"}]})",
       CLIError::execution_failed("Not logged in \u00b7 Please run /login")},
      {"failed exit after a result line with an error subtype",
       R"({"steps": [{"line": {"type": "result", "subtype": "error_during_execution", "errors": ["boom", "again"]}},
                     {"exit": 1}]})",
       CLIError::execution_failed("boom; again")},
      // The answer is no reason.
      {"failed exit after a successful result line",
       R"({"steps": [{"line": {"type": "result", "subtype": "success", "is_error": false, "result": "the answer"}},
                     {"exit": 1}]})",
       CLIError::execution_failed("CLI exited with status: exit status: 1")},
      {"failed exit after a failed result line, with standard error",
       R"({"release": "current", "steps": [{"stderr": "bad\n"}, {"fail": "Not logged in"}]})",
       CLIError::execution_failed("CLI exited with status: exit status: 1")},
      {"ended by a signal after a result line",
       R"({"steps": [{"line": {"type": "result", "is_error": true, "result": "r"}}, {"kill_self": 9}]})",
       CLIError::execution_failed("CLI exited with status: signal: 9 (SIGKILL)")},
  };
  for (const auto& c : cases) {
    for (bool piece_run : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (piece_run ? ", piece run" : ", snapshot run"));
      rule(c.rule);
      const auto start = std::chrono::steady_clock::now();
      auto r = piece_run ? pieces(std::nullopt, 3000ms) : snapshots(3000ms, short_timings());
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error(), c.error);
      // Below the 3000 ms limit and the 5000 ms sleep: a tool that has closed its output is ended
      // early, although the error names the full limit.
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    }
  }
}

TEST_F(ClaudeStreamingTest, DeadlineKillsTheToolAndItsChildren) {
  const auto pid_file = tools_.dir() / "grandchild.pid";
  // The tool starts a child of its own that sleeps for 30 s, so killing the tool alone would leave
  // that child behind.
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
    // The grandchild is not this process's own child to reap, so it gets the default wait of
    // `gone_within` and not zero as the tool does.
    EXPECT_TRUE(gone_within(grandchild));
  }
}

// Lines that are always there to read (a tool that floods its output) still meet the time limit.
TEST_F(ClaudeStreamingTest, AToolThatNeverPausesStillTimesOut) {
  // With a hundred million lines a read hardly ever has to wait. A run that looked at its limit
  // only while waiting for output would go on far beyond 500 ms.
  tools_.set_rule(json::parse(R"({"steps": [{"line": {"type": "content_block_delta", "delta": {"text": "a"}},
                                            "repeat": 100000000}]})"));
  const auto start = std::chrono::steady_clock::now();
  auto r = snapshots(500ms, short_timings());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), CLIError::timeout(500ms));
  EXPECT_TRUE(gone_within(tools_.calls().back()["pid"].get<int>(), milliseconds(0)));
}

TEST_F(ClaudeStreamingTest, PieceRunArgumentsAndPieces) {
  rule(R"({"steps": [
    {"line": {"type": "assistant", "message": {"content": [
      {"type": "text", "text": "Hel"}, {"type": "tool_use"}, {"type": "text", "text": "lo"}]}}},
    {"line": {"type": "content_block_delta", "delta": {"text": "!"}}},
    {"line": {"type": "result", "result": "Final answer", "session_id": "s5"}}]})");
  auto r = pieces(std::string(), 5000ms);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  // The result line settles the answer, although the pieces together read "Hello!". Each text
  // block of an assistant message is a piece of its own, and the `tool_use` block between them
  // gives none.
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
  // Closed before the run starts, so the first piece already finds nobody. The 20 s limit and the
  // 30 s sleep are both far off, which leaves the failed send as what ends the tool, and the error
  // is the status of the kill, not a timeout.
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
  // `rx` must stay in scope and open for the whole test; closing it would end the run in the way
  // of the previous test. The first of five pieces fits, the second waits for room that never
  // comes, and the deadline has to break that wait.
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
