/*
 * Builds the options for a run of the Gemini tool and, before handing them back, settles the
 * workspace file that limits its model attempts. gemini_process starts nothing itself, but it does
 * touch the disk through keep_model_attempts, so the file is settled before the caller starts the
 * run. The file's exact text is the only mark of who wrote it.
 */
#include "cli/gemini/tool_process.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "cli/common/discovery.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace ondrel::cli::gemini {
namespace fs = std::filesystem;
namespace {

// keep_model_attempts compares a present file with this text byte for byte, newline included. A
// file that differs in spacing or number counts as the workspace's own and is not removed.
std::string our_settings() { return "{\"general\":{\"maxAttempts\":" + std::to_string(kModelAttempts) + "}}\n"; }

bool chooses_attempts(const fs::path& file) {
  auto text = core::read_file(file);
  return text && text->find("maxAttempts") != std::string::npos;
}

// The environment variable's value when it is set and not empty.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Where the tool looks for the system's defaults, as it looks.
fs::path system_defaults_file() {
  if (auto path = env_value("GEMINI_CLI_SYSTEM_DEFAULTS_PATH")) return *path;
  // Only the folder of the settings path is used: /opt/g/custom.json leads to
  // /opt/g/system-defaults.json.
  const fs::path system = env_value("GEMINI_CLI_SYSTEM_SETTINGS_PATH").value_or("/etc/gemini-cli/settings.json");
  return system.parent_path() / "system-defaults.json";
}

}  // namespace

fs::path workspace_settings_file(const fs::path& workspace) { return workspace / ".gemini" / "settings.json"; }

void keep_model_attempts(const fs::path& workspace, const fs::path& gemini_home, const fs::path& system_defaults) {
  const fs::path file = workspace_settings_file(workspace);
  const std::string ours = our_settings();
  auto present = core::read_file(file);
  const bool user_chose =
      chooses_attempts(gemini_home / ".gemini" / "settings.json") || chooses_attempts(system_defaults);
  if (user_chose) {
    std::error_code ec;
    // A file with other content is kept, and ec then stays clear, so nothing is logged.
    if (present && *present == ours) fs::remove(file, ec);
    if (ec) core::log_warn("[cli] Gemini CLI: could not remove " + file.string() + ": " + ec.message());
    return;
  }
  if (present) return;  // ours already, or the workspace's own
  if (auto made = core::create_dirs(file.parent_path(), 0700); !made) {
    core::log_warn("[cli] Gemini CLI: could not create " + file.parent_path().string() + ": " + made.error());
    return;
  }
  if (auto written = core::write_file_atomic(file, ours, 0600); !written) {
    core::log_warn("[cli] Gemini CLI: could not write " + file.string() + ": " + written.error());
  }
}

process::ProcessOptions gemini_process(const std::filesystem::path& tool) {
  constexpr const char* kTrustVariable = "GEMINI_CLI_TRUST_WORKSPACE";
  process::ProcessOptions process;
  process.program = tool.string();
  process.path_env = common::build_full_path();
  // Mere presence counts here, unlike in env_value: a variable set to an empty text is also left
  // as it is.
  if (std::getenv(kTrustVariable) == nullptr) process.env_set.emplace_back(kTrustVariable, "true");
  process.working_dir = common::safe_working_dir();
  // The working folder has to be set before this call, which dereferences it.
  keep_model_attempts(*process.working_dir, env_value("GEMINI_CLI_HOME").value_or(core::home_base().string()),
                      system_defaults_file());
  process.kill_on_drop = true;
  return process;
}

}  // namespace ondrel::cli::gemini
