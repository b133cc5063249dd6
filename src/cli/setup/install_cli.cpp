#include "cli/setup/install_cli.h"

#include <utility>

#include "cli/common/discovery.h"
#include "cli/tools.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::setup {
namespace {

// The tool's executable carries its id as name.
std::string_view executable_of(std::string_view cli) { return cli; }

// How long `npm prefix -g` may take to say where npm put a tool.
constexpr std::chrono::seconds kPrefixLimit{20};

// Where npm links the launchers of global packages: <prefix>/bin; none when npm cannot say.
boost::asio::awaitable<std::optional<std::string>> npm_global_bin(const std::filesystem::path& npm) {
  process::ProcessOptions options;
  options.program = npm.string();
  options.args = {"prefix", "-g"};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::null;
  auto ran = co_await process::run_process(std::move(options), kPrefixLimit);
  if (!ran || !ran->status.success()) co_return std::nullopt;
  const std::string text = core::utf8_lossy(ran->stdout_bytes);
  const std::string_view prefix = core::trim_unicode_whitespace(text);
  // One absolute path, or npm said something else.
  if (!prefix.starts_with('/') || prefix.find('\n') != std::string_view::npos) co_return std::nullopt;
  co_return (std::filesystem::path(prefix) / "bin").string();
}

boost::asio::awaitable<std::string> not_found_text(const std::filesystem::path& npm, std::string package,
                                                   std::string executable) {
  const auto bin = co_await npm_global_bin(npm);
  if (!bin) {
    co_return package + " was installed by npm, but the agent does not find " + executable +
        " in the folders it searches";
  }
  co_return package + " was installed by npm into " + *bin + ", but the agent does not search there for " + executable;
}

}  // namespace

std::optional<std::string_view> npm_package(std::string_view cli) {
  if (const ToolRow* tool = find_tool(cli)) return tool->npm_package;
  return std::nullopt;
}

boost::asio::awaitable<SetupOutcome> install_cli(std::string cli, SetupConfig config) {
  const auto npm = find_program(config, "npm");
  if (!npm) co_return std::unexpected("Node.js/npm is not installed. Please install from nodejs.org.");
  const auto package = npm_package(cli);
  if (!package) co_return std::unexpected("Unknown CLI: " + cli);
  if (find_program(config, executable_of(cli))) co_return "already_installed";

  process::ProcessOptions options;
  options.program = npm->string();
  options.args = {"install", "-g", std::string(*package)};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::inherit;
  // A timed-out install is abandoned, not stopped: npm may be midway through writing its
  // global folder, and killing it there would leave a broken install behind.
  options.kill_on_drop = false;
  options.outlives_agent = true;  // quitting the agent must not cut an install off either

  auto ran = co_await process::run_process(std::move(options), config.install_limit);
  if (!ran) {
    if (ran.error().kind == process::ProcessError::Kind::timeout) {
      co_return std::unexpected("Installation timed out (exceeded 120s)");
    }
    co_return std::unexpected("Execution error: " + ran.error().message);
  }
  if (!ran->status.success()) co_return std::unexpected("Installation failed: " + core::utf8_lossy(ran->stderr_bytes));
  // npm's success is the user's only when the tool is then found the way /health finds it.
  if (find_program(config, executable_of(cli))) co_return std::string(*package) + " installed successfully";
  co_return std::unexpected(co_await not_found_text(*npm, std::string(*package), std::string(executable_of(cli))));
}

boost::asio::awaitable<void> run_install_task(SetupStore store, std::string task_id, std::string cli,
                                              SetupConfig config) {
  auto outcome = co_await install_cli(std::move(cli), std::move(config));
  if (outcome) {
    store.complete_task(task_id, *outcome);
  } else {
    store.fail_task(task_id, outcome.error());
  }
}

}  // namespace ondrel::cli::setup
