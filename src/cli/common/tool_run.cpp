/*
 * Places a prompt on a tool's command line or standard input, runs the tool once and sorts what
 * happened into its outputs or a CLIError. A caller can fill the options with add_prompt and then
 * await one of the two runs; run_tool is run_tool_to_exit plus the rule that an unsuccessful exit
 * is an error. Nothing is kept between runs: the options are moved down to the child layer and the
 * outputs come back by value.
 */
#include "cli/common/tool_run.h"

#include <cerrno>

#include "cli/common/tool_input.h"
#include "core/deadline.h"
#include "core/files.h"
#include "core/text.h"

namespace ondrel::cli::common {
namespace asio = boost::asio;

// Stops at the first argument that is too long. Only arguments are measured; data for standard
// input has no such limit here.
std::optional<CLIError> check_argument_sizes(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!fits_in_one_argument(arg)) {
      return CLIError::execution_failed("Prompt too large for the command line: " + std::to_string(arg.size()) +
                                        " bytes in one argument, the system allows at most " +
                                        std::to_string(kMaxArgumentBytes - 1));
    }
  }
  return std::nullopt;
}

// The added byte is the terminating NUL: a text of 131071 bytes fits, one of 131072 does not.
bool fits_in_one_argument(std::string_view text) { return text.size() + 1 <= kMaxArgumentBytes; }

void add_prompt(process::ProcessOptions& process, std::string prompt, std::string_view placeholder) {
  // Replaced before it is measured: each U+FFFD is longer than the NUL it stands for.
  prompt = tool_text(std::move(prompt));
  if (fits_in_one_argument(prompt)) {
    process.args.push_back(std::move(prompt));
    // Never the agent's own input: a tool that finds a pipe there (Codex) waits on it for more.
    process.stdin_mode = process::Stdio::null;
  } else {
    process.args.emplace_back(placeholder);
    process.stdin_mode = process::Stdio::pipe;
    process.stdin_data = std::move(prompt);
  }
}

asio::awaitable<std::expected<ToolOutput, CLIError>> run_tool_to_exit(process::ProcessOptions options,
                                                                      std::chrono::milliseconds timeout) {
  // Must come before the size check, since a replacement lengthens an argument. A prompt that
  // add_prompt already treated passes unchanged, as U+FFFD contains no NUL byte.
  prepare_tool_input(options);
  if (auto refused = check_argument_sizes(options.args)) co_return std::unexpected(std::move(*refused));
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;

  const auto deadline = core::deadline_after(timeout);
  auto output = co_await process::run_process(std::move(options), deadline);
  if (!output) {
    const process::ProcessError& error = output.error();
    if (error.kind == process::ProcessError::Kind::timeout) {
      co_return std::unexpected(
          CLIError::timeout(timeout).traced("killed at the time limit", core::utf8_lossy(error.stderr_bytes)));
    }
    // Arguments and environment together may still exceed what exec accepts.
    if (error.kind == process::ProcessError::Kind::spawn && error.message == core::os_error_text(E2BIG)) {
      co_return std::unexpected(CLIError::execution_failed("Command line too large for the system: " + error.message));
    }
    // Other failures end here without a trace, as does a spawn error whose message is not exactly
    // the E2BIG text.
    co_return std::unexpected(CLIError::execution_failed(error.message));
  }
  co_return ToolOutput{output->status, core::utf8_lossy(output->stdout_bytes), core::utf8_lossy(output->stderr_bytes)};
}

CLIError failed_run(std::string detail, const ToolOutput& output) {
  return CLIError::execution_failed(std::move(detail)).traced(output.status.describe(), output.err);
}

asio::awaitable<std::expected<std::string, CLIError>> run_tool(process::ProcessOptions options,
                                                               std::chrono::milliseconds timeout) {
  auto output = co_await run_tool_to_exit(std::move(options), timeout);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The error text carries the whole captured standard error, while the trace made by failed_run
  // keeps at most its last kLoggedStderrBytes bytes.
  if (!output->status.success()) co_return std::unexpected(failed_run(output->err, *output));
  co_return std::move(output->out);
}

}  // namespace ondrel::cli::common
