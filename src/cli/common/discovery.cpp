/*
 * Finds a tool's executable, first on the process PATH and then in a list of well-known folders,
 * and prepares the PATH and working folder for its child. The same folder list feeds both the
 * search and the child's PATH, so a folder added there changes both. The list is rebuilt from the
 * environment and the disk at every call; the one piece of shared state is the flag that moves the
 * system folders under HOME.
 */
#include "cli/common/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"

namespace ondrel::cli::common {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> system_dirs_in_home{false};

std::string process_path_env() {
  const char* p = std::getenv("PATH");
  if (p == nullptr || !core::is_valid_utf8(p)) return {};
  return p;
}

bool is_executable_file(const fs::path& candidate) {
  struct stat st {};
  // Links are followed by stat, so a link to a program counts. The regular-file test is needed
  // because folders usually carry the execute bit too and would pass the access check.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

std::vector<std::string> nvm_version_bins(const std::string& home) {
  std::vector<fs::path> bins;
  const fs::path versions = fs::path(home) / ".nvm/versions/node";
  std::error_code ec;
  if (!fs::is_directory(versions, ec)) return {};
  // The error_code forms keep an unreadable folder from throwing; bins gathered before a failing
  // step are still returned.
  fs::directory_iterator it(versions, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path bin = it->path() / "bin";
    std::error_code bin_ec;
    if (fs::is_directory(bin, bin_ec)) bins.push_back(std::move(bin));
  }
  // Textual, not numeric, order: v9.x sorts after v22.x; the greatest path comes first.
  std::sort(bins.begin(), bins.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
  std::vector<std::string> out;
  out.reserve(bins.size());
  for (auto& b : bins) out.push_back(b.string());
  return out;
}

}  // namespace

void configure_discovery(const DiscoveryConfig& config) {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  system_dirs_in_home.store(config.system_dirs_in_home, std::memory_order_relaxed);
}

DiscoveryConfig discovery_config() {
  return DiscoveryConfig{.system_dirs_in_home = system_dirs_in_home.load(std::memory_order_relaxed)};
}

// Empty and relative PATH entries are skipped: a tool must never be picked up from whatever
// folder the agent happens to run in.
std::optional<fs::path> find_on_path(std::string_view name, std::string_view path) {
  std::string_view rest = path;
  while (true) {
    // Without a colon, substr takes all that is left and the loop ends after it. For "/a::b:/c"
    // the entries are "/a", "", "b" and "/c", of which "/a" and "/c" are tried.
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> collect_search_dirs() {
  const std::string home = core::home_env().value_or("");
  // An empty root leaves the system folders as they are written.
  const std::string system_root = discovery_config().system_dirs_in_home ? home : std::string();
  std::vector<std::string> dirs;
  for (std::string_view dir : kSystemSearchDirs) dirs.push_back(system_root + std::string(dir));
  dirs.insert(dirs.end(), {
      home + "/.npm-global/bin",
      home + "/.nvm/current/bin",
      home + "/.volta/bin",
      home + "/.cargo/bin",
      home + "/.local/bin",
      home + "/.local/share/fnm/aliases/default/bin",
      home + "/.asdf/shims",
  });
  for (auto& bin : nvm_version_bins(home)) dirs.push_back(std::move(bin));
  dirs.push_back(home + "/" + std::string(core::kDataDirName) + "/node/bin");
  return dirs;
}

std::optional<fs::path> find_cli_path(std::string_view name) {
  if (auto found = find_on_path(name, process_path_env())) return found;
  for (const auto& dir : collect_search_dirs()) {
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string build_full_path() {
  std::string out;
  // A folder that is also on the process PATH appears twice, which does no harm: a lookup takes
  // the first match, so the search folders win over the inherited PATH.
  for (const auto& dir : collect_search_dirs()) {
    if (!out.empty()) out += ':';
    out += dir;
  }
  out += ':';
  out += process_path_env();
  return out;
}

fs::path safe_working_dir() {
  fs::path dir = core::data_dir() / "workspace";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

}  // namespace ondrel::cli::common
