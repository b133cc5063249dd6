#pragma once
// Where the AI tools are looked for, which PATH their children get and where they run.
// The tools may live in Homebrew, npm, version-manager or our private Node.js folders that
// need not be on the agent's PATH. Nothing is cached: a tool installed while the agent runs
// is found on the next call. The functions below the configuration are thread-safe and never
// fail; they make blocking file-system calls on the calling thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::cli::common {

// The fixed search folders that do not depend on HOME, searched first.
inline constexpr std::array<std::string_view, 4> kSystemSearchDirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                                      "/bin"};

// Where the search looks: one setting for the whole process. The agent keeps the defaults; a
// test roots the system folders inside its temporary HOME so that the tools of the machine it
// runs on stay out of sight.
struct DiscoveryConfig {
  // Each of kSystemSearchDirs is read as HOME + that folder ("/usr/bin" becomes
  // "<HOME>/usr/bin").
  bool system_dirs_in_home = false;
};

// Replaces the process's configuration; call it before any thread looks a tool up.
void configure_discovery(const DiscoveryConfig& config);
DiscoveryConfig discovery_config();

// The extra tool folders, in search order: eleven fixed entries (kSystemSearchDirs first),
// the bin folders of the installed nvm Node.js versions (greatest path first), then
// ~/.ondrel/node/bin. With HOME unset the home-relative entries start with "/"
// (".../.npm-global/bin" becomes "/.npm-global/bin").
std::vector<std::string> collect_search_dirs();

// The first executable regular file `name` in the absolute entries of the PATH value `path`
// (empty and relative entries are skipped).
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path);

// The first executable regular file `name` on the process PATH; otherwise the first search
// folder in which an entry `name` exists at all (links followed).
std::optional<std::filesystem::path> find_cli_path(std::string_view name);

// The PATH for tool children: the search folders joined with ":", then ":", then the process
// PATH (empty when unset or not UTF-8, which leaves a trailing ":").
std::string build_full_path();

// ~/.ondrel/workspace (HOME or "/tmp"), created if missing; returned even if that failed.
std::filesystem::path safe_working_dir();

}  // namespace ondrel::cli::common
