#pragma once
// The task the agent starts once at every start: make sure a usable Node.js exists (the
// private copy is installed when needed), then run each installed AI tool once with
// "--version" so that its first real use starts warm. Nothing is reported except one line on
// standard error when Node.js cannot be provided.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "cli/node_manager/node_config.h"

namespace ondrel::cli::setup {

// The tools warmed up, in this order.
inline constexpr const char* kWarmUpTools[] = {"claude", "codex", "gemini"};

struct StartupConfig {
  node_manager::NodeConfig node;  // also the program lookup of the warm-up
  std::chrono::milliseconds warm_up_limit{5000};
};

// Runs ensure_node under node_lock() (so it never races POST /node/ensure on the same
// folders); a failure is written as "Node.js setup warning: <text>\n" to standard error.
// Then awaits warm_up_clis. Never throws.
boost::asio::awaitable<void> startup_task(StartupConfig config = {});

// Starts one warm-up task per installed tool, all at once, then waits for them in the order
// they were started. Every outcome is ignored; a child past its limit is left running.
boost::asio::awaitable<void> warm_up_clis(StartupConfig config = {});

}  // namespace ondrel::cli::setup
