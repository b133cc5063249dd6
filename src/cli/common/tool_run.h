#pragma once
// One run of a tool that takes its request on the command line, or on standard input when it
// does not fit there (Gemini, Codex): start it, collect all of standard output and standard
// error within the time limit, and turn what happened into an answer text or a CLIError. The child is killed with its process group when
// the limit passes or the caller abandons the run, and is always reaped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "process/process.h"

namespace ondrel::cli::common {

// The most bytes one argument may hold on Linux (MAX_ARG_STRLEN: 32 pages of 4 KiB, the
// terminating NUL included). A prompt passed after "-p" or "--" must fit in it.
inline constexpr std::size_t kMaxArgumentBytes = 131072;

// Whether `text` fits in one argument; a prompt that does not goes to standard input.
bool fits_in_one_argument(std::string_view text);

// Adds `prompt` as the next argument of `process` with /dev/null as standard input, or, when it
// does not fit one argument, `placeholder` (the tool's word for "read the prompt from standard
// input") and the prompt written to a piped standard input.
void add_prompt(process::ProcessOptions& process, std::string prompt, std::string_view placeholder);

// An ExecutionFailed that explains why the command line cannot be passed, before anything is
// started: "Prompt too large for the command line: <n> bytes in one argument, the system
// allows at most 131071". None when every argument fits.
std::optional<CLIError> check_argument_sizes(const std::vector<std::string>& args);

// Runs `options` (its stdout and stderr are captured whatever it says) for at most `timeout`,
// counted from the start. Success: standard output decoded as UTF-8 with invalid sequences
// replaced. Errors:
//   - an argument too large (check_argument_sizes), or a command line the system refuses as a
//     whole: ExecutionFailed with a text that says so;
//   - the child cannot be started, or waiting for it fails: ExecutionFailed with the OS text;
//   - the limit passes first: Timeout(timeout);
//   - the exit is not a success: ExecutionFailed with standard error as the child layer keeps
//     it (its first part and, after a flood, how much was left out), decoded the same way,
//     untrimmed (possibly empty).
boost::asio::awaitable<std::expected<std::string, CLIError>> run_tool(process::ProcessOptions options,
                                                                      std::chrono::milliseconds timeout);

// What a run that ended printed, decoded as UTF-8 with invalid sequences replaced.
struct ToolOutput {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// An ExecutionFailed with `detail`, traced with how `output`'s run ended and its standard error.
CLIError failed_run(std::string detail, const ToolOutput& output);

// As run_tool, but a run that ends is no error whatever its exit status: the caller reads
// both outputs (a tool may give its reason for failing on standard output).
boost::asio::awaitable<std::expected<ToolOutput, CLIError>> run_tool_to_exit(process::ProcessOptions options,
                                                                             std::chrono::milliseconds timeout);

}  // namespace ondrel::cli::common
