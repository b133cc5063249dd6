#pragma once
// What the private Node.js install needs to know: which archive, from where, checked against
// which digest, under which time limits, and how programs are looked up. The defaults are the
// system's constants; tests override single fields (a loopback server, their own digests,
// short limits, a restricted lookup).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::cli::node_manager {

// The pinned version of the private copy.
inline constexpr std::string_view kNodeVersion = "22.14.0";

// The platform words of the archive name for this build.
#if defined(__APPLE__)
#define ONDREL_NODE_OS "darwin"
#else
#define ONDREL_NODE_OS "linux"
#endif
#if defined(__aarch64__)
#define ONDREL_NODE_ARCH "arm64"
#else
#define ONDREL_NODE_ARCH "x64"
#endif
inline constexpr std::string_view kNodePlatform = ONDREL_NODE_OS "-" ONDREL_NODE_ARCH;
#undef ONDREL_NODE_OS
#undef ONDREL_NODE_ARCH

// "node-v22.14.0-linux-x64.tar.gz" on this build.
std::string archive_name();

// SHA-256 (lower-case hex) of the official archives of kNodeVersion, by archive name.
const std::map<std::string, std::string, std::less<>>& official_archive_digests();

// Program lookup: a name to a full path, or none.
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;

struct NodeConfig {
  // Scheme and host of the distribution server; the archive is at
  // <dist_base>/dist/v<version>/<archive_name()>.
  std::string dist_base = "https://nodejs.org";
  // An archive is unpacked only when its digest is listed here and matches.
  std::map<std::string, std::string, std::less<>> archive_digests = official_archive_digests();
  std::chrono::seconds download_limit{300};
  std::chrono::seconds extract_limit{60};
  // How "node" (and "npm" and the AI tools) are found; cli::common::find_cli_path by default.
  ProgramLookup find_program;
};

// The archive's download address under `config`.
std::string download_url(const NodeConfig& config);

// `config.find_program`, or cli::common::find_cli_path when it is unset.
std::optional<std::filesystem::path> find_program(const NodeConfig& config, std::string_view name);

}  // namespace ondrel::cli::node_manager
