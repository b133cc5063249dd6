#include "cli/gemini/tool_process.h"

#include <cstdlib>

#include "cli/common/discovery.h"

namespace ondrel::cli::gemini {

core::ProcessOptions gemini_process(const std::filesystem::path& tool) {
  constexpr const char* kTrustVariable = "GEMINI_CLI_TRUST_WORKSPACE";
  core::ProcessOptions process;
  process.program = tool.string();
  process.path_env = common::build_full_path();
  if (std::getenv(kTrustVariable) == nullptr) process.env_set.emplace_back(kTrustVariable, "true");
  process.working_dir = common::safe_working_dir();
  process.kill_on_drop = true;
  return process;
}

}  // namespace ondrel::cli::gemini
