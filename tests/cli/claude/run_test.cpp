/*
 * Drives the run functions against a scripted fake tool and checks both what the caller gets back
 * and what the tool was given. Each test first sets a rule or scenario, since the fake tool plays
 * its steps from it, then waits for the outcome through run(), and where it matters looks at the
 * recorded calls. The failure tests compare whole error values, so their texts are fixed to the
 * character. The timeout test also follows process ids, to see that nothing is left running.
 */
#include "cli/claude/run.h"

#include <stdlib.h>

#include <fstream>

#include <gmock/gmock.h>

#include "cli/claude/stream_json.h"
#include "claude_fixture.h"
#include "support/scoped_env.h"

namespace ondrel::cli::claude {

using namespace std::chrono_literals;
namespace {

using ::testing::StartsWith;

class ClaudeRunTest : public ClaudeTest {};

// CLAUDECODE is set here so that its absence from the recorded environment proves that the run
// removes it. It is unset straight after the run, before the first ASSERT can return, so a failure
// does not leak it into later tests.
TEST_F(ClaudeRunTest, ArgumentsInputAndEnvironmentOfAStreamJsonRun) {
  ::setenv("CLAUDECODE", "1", 1);
  rule(R"({"steps": [{"line": {"type": "system", "session_id": "s0", "model": "opus-x"}},
                     {"line": {"type": "result", "result": "done", "session_id": "s1"}}]})");
  const std::string input = build_stream_json_input_from_base64({"data:image/png;base64,QUJD"}, "prompt");
  auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), input, 5000ms, short_timings()));
  ::unsetenv("CLAUDECODE");
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The fields come from different lines: the model from the system line, the answer from the
  // result line, and the session id from the later line, so "s1" replaces "s0".
  EXPECT_EQ(*outcome, (CLIResult{"done", "s1", "opus-x"}));

  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array({"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose", "--allowedTools", "", "--model", "opus"}));
  EXPECT_EQ(calls[0]["stdin"], input);
  EXPECT_FALSE(calls[0]["env"].contains("CLAUDECODE"));
  EXPECT_EQ(calls[0]["env"]["PATH"], std::getenv("PATH"));
  EXPECT_EQ(calls[0]["cwd"], (home_.path() / ".ondrel/workspace").string());
}

// The tool's own retries are capped so that they end within the agent's time limits, unless
// the user chose their number in the agent's environment (one in the tool's settings file
// wins over the environment by the tool's own rule).
TEST_F(ClaudeRunTest, TheToolsRetriesAreCappedUnlessTheUserChose) {
  // With no value chosen the tool must see "6"; a "10" from the user must reach it unchanged. The
  // call just made is the last one recorded, hence back() below.
  for (const std::optional<std::string>& chosen : {std::optional<std::string>(), std::optional<std::string>("10")}) {
    testing::ScopedEnv retries("CLAUDE_CODE_MAX_RETRIES", chosen);
    rule(R"({"steps": [{"line": {"type": "result", "result": "done", "session_id": "s1"}}]})");
    auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), "input", 5000ms, short_timings()));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(tools_.calls().back()["env"]["CLAUDE_CODE_MAX_RETRIES"], chosen.value_or("6"));
  }
}

// A failed exit gives the whole standard error; when that is empty (today's releases), the
// reason of the result line on standard output.
TEST_F(ClaudeRunTest, FailuresCarryTheToolsReason) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  const std::vector<std::string> stream_json = stream_json_args();
  const std::vector<std::string> one_document = {"-p", "--output-format", "json", "--model", "opus"};
  struct Case {
    const char* name;
    std::string release;
    json steps;
    std::string error;
  };
  // Standard error is passed on untrimmed here: "boom\n" keeps its line feed, and the "partial" on
  // standard output is ignored.
  const Case cases[] = {
      {"standard error, whole", "earlier", json::array({json{{"stdout", "partial"}}, json{{"stderr", "boom\n"}}, json{{"exit", 1}}}),
       "boom\n"},
      {"an earlier release's failure", "earlier", json::array({json{{"fail", "Invalid API key\n"}}}), "Invalid API key\n"},
      {"today's failure on standard output", "current", json::array({json{{"fail", not_logged_in}}}), not_logged_in},
      {"standard error wins when there is some", "current",
       json::array({json{{"stderr", "No conversation found with session ID: x\n"}}, json{{"fail", not_logged_in}}}),
       "No conversation found with session ID: x\n"},
      {"neither: the empty standard error", "current", json::array({json{{"stdout", "{\"type\":\"system\"}\n"}}, json{{"exit", 1}}}),
       ""},
      // The answer of a successful result line is no reason.
      {"a successful result line: the empty standard error", "current",
       json::array({json{{"answer", "the answer"}}, json{{"exit", 1}}}), ""},
  };
  for (const auto& c : cases) {
    for (const auto& args : {stream_json, one_document}) {
      SCOPED_TRACE(std::string(c.name) + ", " + args[2]);
      // The whole scenario is set instead of one rule, because the release that the fake tool
      // imitates stands beside the rules.
      tools_.set_scenario(json{{"release", {{"claude", c.release}}}, {"rules", {json{{"steps", c.steps}}}}});
      auto outcome = run(run_claude_once(tools_.tool_path("claude"), args, "prompt", 5000ms, short_timings()));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), CLIError::execution_failed(c.error));
    }
  }
}

TEST_F(ClaudeRunTest, ToolThatExitsBeforeReadingItsInput) {
  // More than a pipe holds, so the write must notice the closed end.
  const std::string input(1 << 20, 'x');
  struct Case {
    const char* rule;
    std::string error;
  };
  // Text on standard error wins over the failed write and is trimmed. White space alone still
  // selects that message, which then ends after its prefix; only with nothing at all on standard
  // error does the write's own error show.
  const Case cases[] = {
      {R"({"stdin": "close", "steps": [{"stderr": "unknown option\n"}, {"exit": 2}]})",
       "CLI exited early: unknown option"},
      {R"({"stdin": "close", "steps": [{"stderr": " \n\t"}, {"exit": 2}]})", "CLI exited early: "},
      {R"({"stdin": "close", "steps": [{"exit": 2}]})", "stdin write failed: Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    rule(c.rule);
    auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), input, 5000ms, short_timings()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CLIError::execution_failed(c.error));
  }
}

// The tool prints a complete result before it hangs, so this also shows that output which came in
// time does not turn a timeout into a success.
TEST_F(ClaudeRunTest, HangingToolTimesOutOnTimeAndLeavesNoProcess) {
  const auto pid_file = tools_.dir() / "grandchild.pid";
  json steps = json::parse(R"([{"spawn_sleeper_ms": 30000}, {"stdout": "{\"result\": \"never\"}"},
                               {"sleep_ms": 30000}])");
  steps[0]["pid_file"] = pid_file.string();
  tools_.set_rule(json{{"steps", steps}});
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), "{}", 500ms, short_timings()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CLIError::timeout(500ms));
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(5000));  // not the tool's 30 s

  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>()));
  // Starts at 0, so that a missing or unreadable pid file fails the check below and cannot pass as
  // a process that is gone.
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  EXPECT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild));
}

TEST_F(ClaudeRunTest, OutputThatIsNotUtf8IsDecodedLossily) {
  // The byte ff can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, between "a" and
  // "b". The text is no JSON, so all of it is the response.
  rule(R"({"steps": [{"stdout_hex": "61 ff 62"}]})");
  auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), "{}", 5000ms, short_timings()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response, "a\xEF\xBF\xBD" "b");
}

TEST_F(ClaudeRunTest, TenMebibyteAnswer) {
  // 16 characters times 655360 make 10485760 bytes, which is 10 MiB. The prefix checked below
  // reaches past the first repeat, and the run gets 20 s where most others get 5 s.
  rule(R"({"steps": [{"line": {"type": "result",
                               "result": {"$repeat": "0123456789abcdef", "count": 655360}}}]})");
  auto outcome = run(run_claude_with_stdin(tools_.tool_path("claude"), "{}", 20000ms, short_timings()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->response.size(), 10u * 1024 * 1024);
  EXPECT_THAT(outcome->response, StartsWith("0123456789abcdef0123"));
}

TEST_F(ClaudeRunTest, ProgramThatCannotStart) {
  // The start itself fails, so the system's error text stands alone, without the prefix of an
  // early exit or a failed write.
  auto outcome = run(run_claude_with_stdin(tools_.dir() / "missing", "{}", 5000ms, short_timings()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CLIError::execution_failed("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace ondrel::cli::claude
