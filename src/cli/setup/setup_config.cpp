/*
 * Resolves program names; a lookup set in the configuration replaces the default search, even when
 * it finds nothing.
 */
#include "cli/setup/setup_config.h"

#include "cli/common/discovery.h"

namespace ondrel::cli::setup {

std::optional<std::filesystem::path> find_program(const SetupConfig& config, std::string_view name) {
  if (config.find_program) return config.find_program(name);
  return common::find_cli_path(name);
}

}  // namespace ondrel::cli::setup
