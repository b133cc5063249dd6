#pragma once
// How every run of the `gemini` tool starts, the session listing aside.

#include <filesystem>

#include "process/process_options.h"

namespace ondrel::cli::gemini {

// How many times a run of the tool asks the model at most ("general"."maxAttempts" of its
// settings, 10 by default). The tool waits 5, 10, 20 s (±30 %) between its attempts: at most
// 46 s in all with 4, against 215 s and more with 10, which outlast every time limit of the
// agent and leave the plugin a bare time-out where the tool would have named the failure.
inline constexpr int kModelAttempts = 4;

// The settings file of the tool's runs in `workspace` (their working folder):
// `workspace`/.gemini/settings.json, which the tool reads over the user's own settings.
std::filesystem::path workspace_settings_file(const std::filesystem::path& workspace);

// Keeps the workspace settings at {"general":{"maxAttempts":kModelAttempts}} unless the user
// chose a number of attempts: in the tool's settings under `gemini_home` (GEMINI_CLI_HOME, else
// HOME) or in the system's defaults at `system_defaults`, which the workspace file would
// override; then no file of ours stays there. "maxAttempts" anywhere in those files counts as
// chosen, so that one with comments (which the tool allows) is never misread. A file in the
// workspace that we did not write is left alone. Failures are logged and the run goes on.
void keep_model_attempts(const std::filesystem::path& workspace, const std::filesystem::path& gemini_home,
                         const std::filesystem::path& system_defaults);

// Program `tool`; PATH from build_full_path; GEMINI_CLI_TRUST_WORKSPACE=true unless the
// agent's environment sets it (today's releases run only in folders the user trusts, and the
// working folder is our own); working folder ~/.ondrel/workspace, its settings kept by
// keep_model_attempts; killed with its group when abandoned. Arguments and standard streams
// are the caller's.
process::ProcessOptions gemini_process(const std::filesystem::path& tool);

}  // namespace ondrel::cli::gemini
