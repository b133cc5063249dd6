/*
 * Starts a Claude process, feeds it its input and turns the way it ended into an outcome.
 * start_claude hands over the child only after the whole input is written and standard input is
 * closed, so a caller can go straight to reading the output. run_claude_once then collects that
 * output and sorts it into a reply, a time-out or a failure with a trace. run_claude_with_stdin is
 * the same run with the stream-json arguments.
 */
#include "cli/claude/run.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "cli/claude/stream_json.h"
#include "cli/common/discovery.h"
#include "cli/common/tool_input.h"
#include "core/text.h"

namespace ondrel::cli::claude {
namespace asio = boost::asio;

constexpr const char* kRetriesVariable = "CLAUDE_CODE_MAX_RETRIES";

// Built on the first call and shared afterwards; callers get a reference and must copy it before
// they change or move the list.
const std::vector<std::string>& stream_json_args() {
  static const std::vector<std::string> args = {"-p",       "--input-format",  "stream-json", "--output-format",
                                                "stream-json", "--verbose", "--allowedTools", "",
                                                "--model",  "opus"};
  return args;
}

// The list above with one flag added at the end, copied once so that the shared one stays as it
// is.
const std::vector<std::string>& streamed_run_args() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> all = stream_json_args();
    all.emplace_back(kPartialMessagesFlag);
    return all;
  }();
  return args;
}

// For input in one piece: the rest is empty and is skipped when writing. The text behind `input`
// must stay alive until the awaitable completes, because it is read across suspensions.
asio::awaitable<std::expected<process::Child, CLIError>> start_claude(const std::filesystem::path& program,
                                                                   std::vector<std::string> args,
                                                                   std::string_view input, std::chrono::milliseconds timeout,
                                                                   const ClaudeTimings& timings) {
  co_return co_await start_claude(program, std::move(args), input, {}, timeout, timings);
}

asio::awaitable<std::expected<process::Child, CLIError>> start_claude(const std::filesystem::path& program,
                                                                   std::vector<std::string> args,
                                                                   std::string_view input_head,
                                                                   std::string_view input_rest,
                                                                   std::chrono::milliseconds timeout,
                                                                   const ClaudeTimings& timings) {
  process::ProcessOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.env_remove = {"CLAUDECODE"};
  // A value already in the environment wins, even an empty one, since getenv returns null only for
  // a variable that is not set.
  if (std::getenv(kRetriesVariable) == nullptr) options.env_set.emplace_back(kRetriesVariable, kModelRetries);
  options.working_dir = common::safe_working_dir();
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  // The error returns below simply drop the child, and this is what ends its process then.
  options.kill_on_drop = true;
  common::prepare_tool_input(options);
  // A NUL is one byte and its replacement depends on nothing around it: each piece alone.
  std::string replaced_head, replaced_rest;
  // The returned views may point into the two strings, so these are declared in this scope and
  // live until the writes are done.
  input_head = common::tool_text(input_head, replaced_head);
  input_rest = common::tool_text(input_rest, replaced_rest);

  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::Child::spawn(executor, options);
  if (!spawned) co_return std::unexpected(CLIError::execution_failed(spawned.error()));
  process::Child child = std::move(*spawned);

  // A tool that neither reads its input nor exits must not hold the run forever.
  const auto write_deadline = core::deadline_after(timeout);
  // One deadline serves both pieces: when the head takes 3 s of a 10 s limit, the rest has 7 s.
  auto written = co_await child.write_stdin(input_head, write_deadline);
  if (written && !input_rest.empty()) written = co_await child.write_stdin(input_rest, write_deadline);
  // The end of input tells the tool that the message is complete. It is closed after a failed
  // write too, so that the tool does not wait for more while its exit is awaited below.
  child.close_stdin();
  if (written) co_return std::move(child);
  if (written.error().kind == process::ProcessError::Kind::timeout) {
    co_return std::unexpected(CLIError::timeout(timeout));
  }

  // A write that fails for a reason other than time often means that the tool has already quit.
  // Its own words explain more than a pipe error, so it gets a short wait to finish; if it does
  // not end in that time or said nothing, the write error is reported.
  const auto early_deadline = core::deadline_after(timings.early_exit_wait);
  auto collected = co_await child.collect(early_deadline);
  if (collected) {
    const std::string stderr_text = core::utf8_lossy(collected->stderr_bytes);
    if (!stderr_text.empty()) {
      co_return std::unexpected(
          CLIError::execution_failed("CLI exited early: " + std::string(core::trim_unicode_whitespace(stderr_text)))
              .traced(collected->status.describe(), stderr_text));
    }
  }
  co_return std::unexpected(CLIError::execution_failed("stdin write failed: " + written.error().message));
}

asio::awaitable<RunOutcome> run_claude_once(std::filesystem::path program, std::vector<std::string> args,
                                            std::string input, std::chrono::milliseconds timeout, ClaudeTimings timings) {
  // `input` is a parameter of this coroutine and so outlives the view that start_claude takes of
  // it.
  auto started = co_await start_claude(program, std::move(args), input, timeout, timings);
  if (!started) co_return std::unexpected(std::move(started.error()));
  process::Child child = std::move(*started);

  const auto deadline = core::deadline_after(timeout);
  auto collected = co_await child.collect(deadline);
  if (!collected) {
    if (collected.error().kind == process::ProcessError::Kind::timeout) {
      // What the tool wrote to standard error before the limit is kept in the trace, since the
      // time-out itself does not tell how far it came.
      co_return std::unexpected(CLIError::timeout(timeout).traced("killed at the time limit", child.stderr_so_far()));
    }
    co_return std::unexpected(CLIError::execution_failed(collected.error().message));
  }
  // Decoded before the status is checked because a failed run may give its reason on standard
  // output.
  const std::string out = core::utf8_lossy(collected->stdout_bytes);
  if (!collected->status.success()) {
    const std::string stderr_text = core::utf8_lossy(collected->stderr_bytes);
    // Standard error comes first, and the output is searched for a reason when it is empty. If
    // both are silent the error text is empty and the exit status in the trace is what remains.
    // The trace keeps the real standard error, not the reason taken from the output.
    std::string err = stderr_text;
    if (err.empty()) {
      if (auto reason = failure_reason_of_output(out)) err = std::move(*reason);
    }
    co_return std::unexpected(CLIError::execution_failed(std::move(err)).traced(collected->status.describe(), stderr_text));
  }
  co_return parse_claude_json_output(out);
}

asio::awaitable<RunOutcome> run_claude_with_stdin(std::filesystem::path program, std::string input,
                                                  std::chrono::milliseconds timeout, ClaudeTimings timings) {
  // A copy of the shared list, as run_claude_once takes its arguments over and moves them on.
  std::vector<std::string> args = stream_json_args();
  co_return co_await run_claude_once(std::move(program), std::move(args), std::move(input), timeout, timings);
}

}  // namespace ondrel::cli::claude
