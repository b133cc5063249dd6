#include "cli/setup/startup_task.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/node_manager/install.h"
#include "core/process.h"
#include "core/task.h"

namespace ondrel::cli::setup {
namespace asio = boost::asio;
namespace {

// One write, so that the line is never interleaved with other output.
void write_stderr_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> warm_up_one(std::filesystem::path program, std::chrono::milliseconds limit) {
  core::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {"--version"};
  spec.stdin_mode = core::Stdio::null;
  spec.stdout_mode = core::Stdio::pipe;
  spec.stderr_mode = core::Stdio::pipe;
  spec.kill_on_drop = false;
  co_await core::run_process(std::move(spec), limit);
}

asio::awaitable<node_manager::EnsureResult> ensure_node_locked(node_manager::NodeConfig config) {
  auto permit = co_await node_manager::node_lock().acquire();
  co_return co_await node_manager::ensure_node(std::move(config));
}

}  // namespace

asio::awaitable<void> startup_task(StartupConfig config) {
  try {
    auto result = co_await ensure_node_locked(config.node);
    if (!result) write_stderr_line("Node.js setup warning: " + result.error() + "\n");
  } catch (...) {
    write_stderr_line("Node.js setup warning: internal error: " + core::current_exception_text() + "\n");
  }
  try {
    co_await warm_up_clis(std::move(config));
  } catch (...) {
    // The warm-up is a courtesy; nothing of it is reported.
  }
}

asio::awaitable<void> warm_up_clis(StartupConfig config) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<core::JoinHandle<void>> started;
  for (const char* tool : kWarmUpTools) {
    auto path = node_manager::find_program(config.node, tool);
    if (!path) continue;
    started.push_back(core::spawn(executor, warm_up_one(std::move(*path), config.warm_up_limit)));
  }
  for (auto& handle : started) co_await handle.join();
}

}  // namespace ondrel::cli::setup
