#pragma once
// The time limits and the program lookup of tool installs, sign-ins and sign-outs. The
// defaults are the system's constants; tests shorten the limits and may restrict the lookup
// to their own folder, so that the machine's own npm or tools never take part.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/node_manager/node_config.h"

namespace ondrel::cli::setup {

// A program name to its full path, or none (the same lookup the Node.js install takes).
using node_manager::ProgramLookup;

struct SetupConfig {
  // The npm run of an install, from its start to the end of its output.
  std::chrono::milliseconds install_limit{120'000};
  // Sign-in: status tests after the sign-in command started, each after a pause.
  int login_attempts = 36;
  std::chrono::milliseconds login_poll_interval{5'000};
  // One sign-in status command (`claude auth status`, `codex login status`).
  std::chrono::milliseconds status_limit{10'000};
  // One sign-out command (`claude auth logout`, `codex logout`).
  std::chrono::milliseconds logout_limit{10'000};
  // How npm and the tools are found; cli::common::find_cli_path when unset.
  ProgramLookup find_program;
};

// `config.find_program`, or cli::common::find_cli_path when it is unset.
std::optional<std::filesystem::path> find_program(const SetupConfig& config, std::string_view name);

}  // namespace ondrel::cli::setup
