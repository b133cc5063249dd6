/*
 * Prepares the AI tools at start: first Node.js is made available, then the tools that are found
 * run briefly side by side. The steps run strictly in this order, so the tool lookup sees the
 * result of any install. Each has its own try block, so a failed Node.js setup does not stop the
 * warm-up.
 */
#include "cli/setup/startup_task.h"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/node_manager/install.h"
#include "core/log.h"
#include "core/task.h"
#include "process/process.h"

namespace ondrel::cli::setup {
namespace asio = boost::asio;
namespace {

asio::awaitable<void> warm_up_one(std::filesystem::path program, std::chrono::milliseconds limit) {
  process::ProcessOptions options;
  options.program = program.string();
  options.args = {"--version"};
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;
  co_await process::run_process(std::move(options), limit);
}

asio::awaitable<node_manager::EnsureResult> ensure_node_locked(node_manager::NodeConfig config) {
  auto permit = co_await node_manager::node_lock().acquire();
  // Awaited here rather than handed back, so that the permit is held until ensure_node has ended.
  co_return co_await node_manager::ensure_node(std::move(config));
}

}  // namespace

asio::awaitable<void> startup_task(StartupConfig config) {
  try {
    // Copied, not moved, because the warm-up below still needs the whole config.
    auto result = co_await ensure_node_locked(config.node);
    if (!result) core::write_notice("Node.js setup warning: " + result.error());
  } catch (...) {
    core::write_notice("Node.js setup warning: internal error: " + core::current_exception_text());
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
  // The children already run together, so three tools that each take 4 s cost about 4 s of
  // waiting, not 12.
  for (auto& handle : started) co_await handle.join();
}

}  // namespace ondrel::cli::setup
