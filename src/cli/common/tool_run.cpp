#include "cli/common/tool_run.h"

#include <cerrno>

#include "core/deadline.h"
#include "core/files.h"
#include "core/text.h"

namespace ondrel::cli::common {
namespace asio = boost::asio;

std::optional<CLIError> check_argument_sizes(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.size() + 1 > kMaxArgumentBytes) {
      return CLIError::execution_failed("Prompt too large for the command line: " + std::to_string(arg.size()) +
                                        " bytes in one argument, the system allows at most " +
                                        std::to_string(kMaxArgumentBytes - 1));
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, CLIError>> run_tool(core::ProcessOptions options, std::chrono::milliseconds timeout) {
  if (auto refused = check_argument_sizes(options.args)) co_return std::unexpected(std::move(*refused));
  options.stdout_mode = core::Stdio::pipe;
  options.stderr_mode = core::Stdio::pipe;

  const auto deadline = core::deadline_after(timeout);
  auto output = co_await core::run_process(std::move(options), deadline);
  if (!output) {
    const core::ProcessError& error = output.error();
    if (error.kind == core::ProcessError::Kind::timeout) co_return std::unexpected(CLIError::timeout(timeout));
    // Arguments and environment together may still exceed what exec accepts.
    if (error.kind == core::ProcessError::Kind::spawn && error.message == core::os_error_text(E2BIG)) {
      co_return std::unexpected(CLIError::execution_failed("Command line too large for the system: " + error.message));
    }
    co_return std::unexpected(CLIError::execution_failed(error.message));
  }
  if (!output->status.success()) {
    co_return std::unexpected(CLIError::execution_failed(core::utf8_lossy(output->stderr_bytes)));
  }
  co_return core::utf8_lossy(output->stdout_bytes);
}

}  // namespace ondrel::cli::common
