/*
 * Derives the archive's name and address from the pinned version and platform, holds the digests
 * to check it against, and resolves program names through the configured lookup.
 */
#include "cli/node_manager/node_config.h"

#include "cli/common/discovery.h"

namespace ondrel::cli::node_manager {

std::string archive_name() { return "node-v" + std::string(kNodeVersion) + "-" + std::string(kNodePlatform) + ".tar.gz"; }

const std::map<std::string, std::string, std::less<>>& official_archive_digests() {
  // Built once on first use. The keys must equal what archive_name() gives: after a change of
  // kNodeVersion without new entries, download_and_install stops before downloading.
  static const std::map<std::string, std::string, std::less<>> digests = {
      {"node-v22.14.0-linux-x64.tar.gz", "9d942932535988091034dc94cc5f42b6dc8784d6366df3a36c4c9ccb3996f0c2"},
      {"node-v22.14.0-linux-arm64.tar.gz", "8cf30ff7250f9463b53c18f89c6c606dfda70378215b2c905d0a9a8b08bd45e0"},
      {"node-v22.14.0-darwin-x64.tar.gz", "6698587713ab565a94a360e091df9f6d91c8fadda6d00f0cf6526e9b40bed250"},
      {"node-v22.14.0-darwin-arm64.tar.gz", "e9404633bc02a5162c5c573b1e2490f5fb44648345d64a958b17e325729a5e42"},
  };
  return digests;
}

std::string download_url(const NodeConfig& config) {
  // The path brings its own leading slash, so dist_base carries none at its end.
  return config.dist_base + "/dist/v" + std::string(kNodeVersion) + "/" + archive_name();
}

std::optional<std::filesystem::path> find_program(const NodeConfig& config, std::string_view name) {
  // Calling an empty std::function would throw, hence the test.
  if (config.find_program) return config.find_program(name);
  return common::find_cli_path(name);
}

}  // namespace ondrel::cli::node_manager
