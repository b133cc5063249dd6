#include "cli/common/tool_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "core/fd.h"
#include "core/log.h"
#include "core/files.h"
#include "support/adapter_test.h"
#include "support/resident.h"

namespace ondrel::cli::common {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::resident_bytes;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The peak resident size of this process since the last reset, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts the peak over from what is resident now.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

class ToolRunTest : public testing::AdapterTest {
 protected:
  ToolRunTest() : AdapterTest({"gemini"}) {}

  std::expected<std::string, CLIError> run_gemini(std::chrono::milliseconds timeout = 60s) {
    process::ProcessOptions options;
    options.program = tools_.tool_path("gemini").string();
    options.args = {"-p", "the prompt"};
    return run(run_tool(std::move(options), timeout));
  }

  // The lines that `log` writes to a log file of the agent's.
  std::vector<std::string> logged(const std::function<void()>& log) {
    const auto file = home_.path() / "agent.log";
    EXPECT_TRUE(core::open_log_file(file));
    log();
    core::close_log_file();
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A gibibyte of standard error costs no more than the mebibyte kept of it.
TEST_F(ToolRunTest, AFloodOfStandardErrorIsCutToItsFirstMebibyte) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 1024;
  const std::string piece = "E" + std::string(kPiece - 2, 'e') + "\n";
  tools_.set_rule({{"tool", "gemini"},
                   {"steps", json::array({{{"stderr", piece}, {"repeat", kPieces}}, {{"exit", 1}}})}});

  reset_peak_resident();
  const std::size_t before = peak_resident_bytes();
  auto answer = run_gemini();
  const std::size_t peak = peak_resident_bytes();

  ASSERT_FALSE(answer);
  ASSERT_EQ(answer.error().kind, CLIError::Kind::ExecutionFailed);
  const std::string& text = answer.error().text;
  EXPECT_THAT(text, StartsWith(piece));
  const std::uint64_t left_out = std::uint64_t{kPiece} * kPieces - process::kKeptStderrBytes;
  EXPECT_THAT(text, EndsWith("\n\u2026 [" + std::to_string(left_out) + " more bytes of standard error not kept]"));
  EXPECT_EQ(text, piece + process::stderr_cut_notice(left_out));
  EXPECT_LT(peak, before + (64u << 20)) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

// A gibibyte of answer costs a small multiple of what is kept of it, the tool is stopped once it
// passed the limit, the run fails saying how much it had printed by then, and the memory goes
// back once the run is over.
TEST_F(ToolRunTest, AFloodOfStandardOutputFailsTheRunWithinItsLimit) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 1024;
  tools_.set_rule({{"tool", "gemini"},
                   {"steps", json::array({{{"stdout", std::string(kPiece, 'o')}, {"repeat", kPieces}}})}});

  reset_peak_resident();
  const std::size_t before = peak_resident_bytes();
  auto answer = run_gemini();
  const std::size_t peak = peak_resident_bytes();
  const std::size_t after = resident_bytes();

  ASSERT_FALSE(answer);
  const std::string text = answer.error().display();
  const std::string head = "Output too large: the tool printed ";
  ASSERT_TRUE(text.find(head) != std::string::npos) << text;
  const std::uint64_t printed = std::stoull(text.substr(text.find(head) + head.size()));
  EXPECT_GT(printed, process::kKeptStdoutBytes);
  EXPECT_LT(printed, std::uint64_t{kPiece} * kPieces) << "the tool was not stopped at the limit";
  EXPECT_EQ(answer.error(), CLIError::execution_failed(process::stdout_too_large_text(printed, process::kKeptStdoutBytes)));
  EXPECT_LT(peak, before + 3 * process::kKeptStdoutBytes) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  EXPECT_LT(after, before + (16u << 20)) << "after " << (after >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

// A tool that prints its answer and exits, leaving a child in a session of its own that ignores
// SIGTERM and holds the output: the run ends soon on the answer, and the child is killed.
TEST_F(ToolRunTest, AnAnswerWhoseOutputAChildHoldsOpenEndsSoon) {
  const std::string pid_file = (tools_.dir() / "left.pid").string();
  tools_.set_rule({{"tool", "gemini"},
                   {"steps", json::array({{{"stdout", "the answer"}},
                                          {{"spawn_sleeper_ms", 60000}, {"pid_file", pid_file}, {"own_session", true}}})}});
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_gemini(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, process::kOutputsAfterExit * 10);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "the answer");
  pid_t left = 0;
  std::ifstream(pid_file) >> left;
  ASSERT_GT(left, 0);
  EXPECT_TRUE(testing::gone_within(left, 5s)) << "the child that held the output lives on";
  EXPECT_EQ(tools_.calls().back()["pdeathsig"], SIGKILL) << "a tool run ends with the agent";
}

TEST_F(ToolRunTest, ShortStandardErrorIsTheWholeErrorText) {
  tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"stderr", "quota exceeded\n"}}, {{"exit", 2}}})}});
  auto answer = run_gemini();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CLIError::execution_failed("quota exceeded\n"));
}

// A failed run leaves its reason for the log: how it ended and the end of its standard error,
// masked and escaped, in one WARN line, whatever the error's own text says.
TEST_F(ToolRunTest, AFailedRunLeavesItsReasonForTheLog) {
  const std::string head(3000, 'h');
  const std::string reason = "\x1b[31mError: connect ECONNREFUSED 127.0.0.1:443\x1b[0m key=sk-ant-api03-SECRETSECRET\n";
  tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"stderr", head + reason}}, {{"exit", 3}}})}});
  auto answer = run_gemini();
  ASSERT_FALSE(answer);
  ASSERT_TRUE(answer.error().trace);
  EXPECT_EQ(answer.error().trace->exit, "exit status: 3");
  EXPECT_EQ(answer.error().trace->stderr_tail.size(), kLoggedStderrBytes);
  EXPECT_THAT(answer.error().trace->stderr_tail, EndsWith(reason));

  const auto lines = logged([&] {
    log_failed_run("Gemini CLI", "analysis pass", answer.error(), 1500ms);
    log_failed_run("Gemini CLI", "chat", CLIError::not_installed("gemini"), 0ms);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN] [cli] Gemini CLI analysis pass failed after 1.5 s: CLI execution failed: "
                                             "hhhh"));
  EXPECT_LT(lines[0].size(), 3000u) << "the error's own text is cut; the tail tells the rest";
  EXPECT_THAT(lines[0], ::testing::HasSubstr("…; exit status: 3; stderr: hhhh"));
  EXPECT_THAT(lines[0], EndsWith("hhhh\\x1b[31mError: connect ECONNREFUSED 127.0.0.1:443\\x1b[0m "
                                 "key=***\\n"));
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
  EXPECT_THAT(lines[1], EndsWith("[cli] Gemini CLI chat failed after 0.0 s: CLI not installed: gemini; no run of the tool "
                                 "left a trace"));
}

// A tool that its own retries hold past the limit: the time-out's log line carries what it
// said on standard error by then, its end, masked and escaped as for any failed run.
TEST_F(ToolRunTest, ATimedOutRunLeavesItsStandardErrorForTheLog) {
  const std::string head(3000, 'h');
  const std::string reason = "Attempt 3 failed with status 429 for key=AIzaSyA1234567890abcdefghij\r\n";
  tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"stderr", head + reason}}, {{"sleep_ms", 60000}}})}});
  auto answer = run_gemini(1500ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CLIError::timeout(1500ms));
  ASSERT_TRUE(answer.error().trace);
  EXPECT_EQ(answer.error().trace->exit, "killed at the time limit");
  EXPECT_EQ(answer.error().trace->stderr_tail.size(), kLoggedStderrBytes);
  EXPECT_THAT(answer.error().trace->stderr_tail, EndsWith(reason));

  const auto lines = logged([&] { log_failed_run("Gemini CLI", "chat", answer.error(), 1500ms); });
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_THAT(line, ::testing::HasSubstr("[WARN] [cli] Gemini CLI chat failed after 1.5 s: Timeout after 1500ms; "
                                         "killed at the time limit; stderr: hhhh"));
  EXPECT_THAT(line, EndsWith("hhhhAttempt 3 failed with status 429 for key=***\\r\\n"));
}

TEST(MaskSecrets, KeysAndTokensGoAndTheRestStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"Invalid API key: sk-proj-abcdefgh12345678", "Invalid API key: ***"},
      {"GEMINI_API_KEY=AIzaSyA1234567890abcdefghij rejected", "GEMINI_API_KEY=*** rejected"},
      {"Authorization: Bearer ya29.a0AfH6SMBabcdefgh", "Authorization: Bearer ***"},
      {"{\"token\": \"abcdefgh12345678\"}", "{\"token\": \"***\"}"},
      {"api_key = 0123456789abcdef", "api_key = ***"},
      {"Error: 429 Too Many Requests; retry in 5s", "Error: 429 Too Many Requests; retry in 5s"},
      {"monkey=1 token=short", "monkey=1 token=short"},
      {"risk-assessment sk-short", "risk-assessment sk-short"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

// A tool whose prompt is on its command line gets /dev/null as standard input, never the
// agent's own: an agent started with a pipe there that nobody writes would hold the run (Codex
// reads "additional input from stdin" when it is not a terminal).
TEST_F(ToolRunTest, APromptOnTheCommandLineComesWithNoStandardInput) {
  tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"stdout", "answered"}}})}});
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  core::Fd writer(held[1]);
  core::Fd own_stdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(own_stdin);
  ASSERT_EQ(::dup2(held[0], 0), 0);
  ::close(held[0]);

  process::ProcessOptions options;
  options.program = tools_.tool_path("gemini").string();
  options.args = {"-p"};
  add_prompt(options, "the prompt", "-");
  auto answer = run(run_tool(std::move(options), 10s));
  ::dup2(own_stdin.get(), 0);

  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(*answer, "answered");
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"], "");
  EXPECT_EQ(calls[0]["stdin_id"], file_id("/dev/null"));
}

}  // namespace
}  // namespace ondrel::cli::common
