#pragma once
// Running the `claude` tool for one request: start it, feed its standard input, wait for it
// within a time limit and read what it printed. The streaming runs (streaming.h) share the
// start. Every child is killed with its process group as soon as a run lets go of it (time
// limit, error, or the caller abandoning the run) and is always reaped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "process/process.h"

namespace ondrel::cli::claude {

// The time limits of the Claude runs that are not given by the caller. Tests shorten them.
struct ClaudeTimings {
  // How long a child whose input could not be written may take to exit with its error.
  std::chrono::milliseconds early_exit_wait{5000};
  // The whole `claude auth status` probe.
  std::chrono::milliseconds auth_status_limit{5000};
  // Streaming runs: the wait for the exit after the output ended (on top of the deadline). A
  // tool still running then is killed, and the run times out with its own limit.
  std::chrono::milliseconds exit_wait_after_output{10000};
  // Snapshot runs: a snapshot on this tick when the text grew, or at once on this growth.
  std::chrono::milliseconds snapshot_tick{2000};
  std::size_t snapshot_growth = 500;
};

using RunOutcome = std::expected<CLIResult, CLIError>;

// The ten arguments of the stream-json runs: "-p", "--input-format", "stream-json",
// "--output-format", "stream-json", "--verbose", "--allowedTools", "", "--model", "opus".
const std::vector<std::string>& stream_json_args();

// Makes the tool print the answer's pieces as the model writes them ("stream_event" lines);
// without it, today's releases print the whole answer only once it is finished.
inline constexpr std::string_view kPartialMessagesFlag = "--include-partial-messages";

// The arguments of the streamed stream-json runs: those of stream_json_args, then
// kPartialMessagesFlag.
const std::vector<std::string>& streamed_run_args();

// How many times a run of the tool asks the model again after a failed attempt
// (CLAUDE_CODE_MAX_RETRIES, 10 by default). The tool waits 0.5 s, then twice as long each
// time up to 32 s (+25 %) between its attempts: at most 40 s in all with 6 retries, against
// about 200 s with 10, which outlast the time limits of the chats and hypotheses and leave the
// plugin a bare time-out where the tool would have named the failure (or, when the stream was
// cut, recovered with an answer asked for without streaming).
inline constexpr std::string_view kModelRetries = "6";

// Starts `program` with `args` as a Claude run (environment without CLAUDECODE and with
// CLAUDE_CODE_MAX_RETRIES=kModelRetries unless the agent's environment sets it, which a value
// in the tool's own settings file overrides in turn; PATH unchanged, working folder
// ~/.ondrel/workspace, three pipes, killed when dropped), writes all of `input` and closes
// standard input. The write is bounded by `timeout` (Timeout); a
// failed write gives "CLI exited early: <stderr>" when the child exits with an error text
// within `timings.early_exit_wait`, else "stdin write failed: <error>".
boost::asio::awaitable<std::expected<process::Child, CLIError>> start_claude(const std::filesystem::path& program,
                                                                          std::vector<std::string> args,
                                                                          std::string_view input,
                                                                          std::chrono::milliseconds timeout,
                                                                          const ClaudeTimings& timings);
// The same with the input in two pieces, written one after the other: the passes of one
// analysis share the first (their messages' images) instead of each holding a copy.
boost::asio::awaitable<std::expected<process::Child, CLIError>> start_claude(const std::filesystem::path& program,
                                                                          std::vector<std::string> args,
                                                                          std::string_view input_head,
                                                                          std::string_view input_rest,
                                                                          std::chrono::milliseconds timeout,
                                                                          const ClaudeTimings& timings);

// One run that waits for the tool's exit: start, write `input`, collect stdout and stderr for
// at most `timeout` (counted from the closing of stdin), then parse stdout with
// parse_claude_json_output. A failed exit gives standard error as the child layer keeps it
// (lossy UTF-8), or, when that is empty and the last result line on standard output reports
// a failure, that line's reason (failure_reason_of_output), where today's releases put it.
boost::asio::awaitable<RunOutcome> run_claude_once(std::filesystem::path program, std::vector<std::string> args,
                                                   std::string input, std::chrono::milliseconds timeout,
                                                   ClaudeTimings timings = {});

// The stream-json run of an analysis or a chat with images.
boost::asio::awaitable<RunOutcome> run_claude_with_stdin(std::filesystem::path program, std::string input,
                                                         std::chrono::milliseconds timeout, ClaudeTimings timings = {});

}  // namespace ondrel::cli::claude
