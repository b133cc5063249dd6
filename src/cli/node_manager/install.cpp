#include "cli/node_manager/install.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/sha256.h"
#include "core/cpu_pool.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::node_manager {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTempDirName = "node_tmp";
constexpr std::string_view kArchiveFileName = "node.tar.gz";
constexpr std::string_view kUnpackedPrefix = "node-v";

std::string error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// An existing entry, links not followed (a dangling link at M still has to go).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// curl and tar: the agent's own environment, PATH and working folder, output captured,
// left running when their limit passes.
process::ProcessOptions provisioning_child(std::string program, std::vector<std::string> args) {
  process::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.stdin_mode = process::Stdio::inherit;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;
  options.outlives_agent = true;  // the download and unpack finish even when the agent quits
  return options;
}

// -sS: curl's own error text without its progress meter, which would fill the warning.
asio::awaitable<std::expected<void, std::string>> download(const NodeConfig& config, const fs::path& archive) {
  std::vector<std::string> args = {"-fsSL", "--retry", "3", "-o", core::utf8_lossy(archive.string()),
                                   download_url(config)};
  auto options = provisioning_child("curl", std::move(args));
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.download_limit);
  auto out = co_await process::run_process(std::move(options), limit);
  if (!out) {
    if (out.error().kind == process::ProcessError::Kind::timeout) {
      co_return std::unexpected("Download timed out (" + std::to_string(config.download_limit.count()) + "s)");
    }
    co_return std::unexpected("curl execution error: " + out.error().message);
  }
  if (!out->status.success()) co_return std::unexpected("curl failed: " + core::utf8_lossy(out->stderr_bytes));
  co_return std::expected<void, std::string>{};
}

// Nothing is unpacked that is not byte for byte the archive whose digest we ship.
asio::awaitable<std::expected<void, std::string>> check_digest(const std::string& expected, const fs::path& archive) {
  const std::string name = archive_name();
  std::function<std::expected<std::string, std::string>()> hash = [archive] { return sha256_file_hex(archive); };
  auto actual = co_await core::on_cpu_pool(std::move(hash));
  if (!actual) co_return std::unexpected("Failed to read downloaded archive: " + actual.error());
  if (*actual != expected) {
    co_return std::unexpected("Downloaded archive failed its SHA-256 check (" + name + "): expected " + expected +
                              ", got " + *actual);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> extract(const NodeConfig& config, const fs::path& archive,
                                                          const fs::path& temp) {
  std::vector<std::string> args = {"-xzf", core::utf8_lossy(archive.string()), "-C", core::utf8_lossy(temp.string())};
  auto options = provisioning_child("tar", std::move(args));
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.extract_limit);
  auto out = co_await process::run_process(std::move(options), limit);
  if (!out) {
    if (out.error().kind == process::ProcessError::Kind::timeout) co_return std::unexpected("Extraction timed out");
    co_return std::unexpected("tar execution error: " + out.error().message);
  }
  if (!out->status.success()) {
    co_return std::unexpected("tar extraction failed: " + core::utf8_lossy(out->stderr_bytes));
  }
  co_return std::expected<void, std::string>{};
}

// The first entry of T, in listing order, named "node-v…" that is itself a folder (a link is
// not followed). Error: the listing's failure; none when nothing matches.
std::expected<std::optional<fs::path>, std::string> find_unpacked_dir(const fs::path& temp) {
  std::error_code ec;
  fs::directory_iterator it(temp, ec);
  if (ec) return std::unexpected("Failed to read temp dir: " + error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = core::utf8_lossy(it->path().filename().string());
    if (!name.starts_with(kUnpackedPrefix)) continue;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) return it->path();
  }
  return std::optional<fs::path>{};
}

bool is_within(const fs::path& root, const fs::path& candidate) {
  auto [r, c] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return r == root.end();
}

// tar already refuses absolute and ".." member names; links can still point anywhere, and a
// device node or pipe has no place in a Node.js folder. Every entry must be a folder, a
// regular file, or a link whose real target (all links followed) stays inside `root`.
std::expected<void, std::string> check_unpacked_tree(const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected("Failed to read temp dir: " + error_text(ec));
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected("Failed to read temp dir: " + error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read temp dir: " + error_text(ec));
    const fs::path& entry = it->path();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected("Failed to read temp dir: " + error_text(ec));
    const std::string shown = core::utf8_lossy(entry.lexically_relative(root.parent_path()).string());
    if (fs::is_symlink(status)) {
      // Resolved by hand: weakly_canonical leaves a dangling link's last component unresolved.
      const fs::path target = fs::read_symlink(entry, ec);
      fs::path real_target;
      if (!ec) real_target = fs::weakly_canonical(entry.parent_path() / target, ec);
      if (ec || !is_within(real_root, real_target)) {
        return std::unexpected("Extracted archive is unsafe: link " + shown + " points outside its folder");
      }
    } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
      return std::unexpected("Extracted archive is unsafe: " + shown + " is not a file, folder or link");
    }
  }
  return {};
}

// The data folder gets its final mode when it is created here first (the start-up task may
// run before any store has created it).
std::expected<void, std::string> create_temp_dir(const fs::path& temp) {
  const fs::path data = temp.parent_path();
  std::error_code ec;
  if (data == core::data_dir() && !fs::exists(data, ec)) {
    if (auto made = core::create_dirs(data, 0700); !made) return std::unexpected(made.error());
  }
  fs::create_directories(temp, ec);
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

NodeStatus usable(std::string version, bool managed) {
  std::optional<std::string> managed_path;
  if (managed) managed_path = core::utf8_lossy(managed_node_dir().string());
  return NodeStatus{true, std::move(version), true, managed, std::move(managed_path)};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> download_and_install(NodeConfig config) {
  const fs::path managed = managed_node_dir();
  const fs::path temp = managed.parent_path() / kTempDirName;
  const fs::path archive = temp / kArchiveFileName;
  std::error_code ec;

  // Without a digest the archive could never be unpacked; fail before touching the old copy.
  const auto digest = config.archive_digests.find(archive_name());
  if (digest == config.archive_digests.end()) {
    co_return std::unexpected("No known SHA-256 checksum for " + archive_name());
  }

  if (entry_exists(managed)) {
    fs::remove_all(managed, ec);
    if (ec) co_return std::unexpected("Failed to remove old node dir: " + error_text(ec));
  }
  if (entry_exists(temp)) {
    fs::remove_all(temp, ec);
    if (ec) co_return std::unexpected("Failed to remove temp dir: " + error_text(ec));
  }
  if (auto made = create_temp_dir(temp); !made) co_return std::unexpected("Failed to create temp dir: " + made.error());

  // From here on a failing child step takes the temporary folder with it.
  auto fetched = co_await download(config, archive);
  if (fetched) fetched = co_await check_digest(digest->second, archive);
  if (fetched) fetched = co_await extract(config, archive, temp);
  if (!fetched) {
    remove_quietly(temp);
    co_return std::unexpected(std::move(fetched.error()));
  }

  auto found = find_unpacked_dir(temp);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected("Extracted node directory not found");
  const fs::path unpacked = std::move(**found);

  if (auto safe = check_unpacked_tree(unpacked); !safe) {
    remove_quietly(temp);
    co_return std::unexpected(std::move(safe.error()));
  }

  // One rename: the private copy appears complete or not at all.
  fs::rename(unpacked, managed, ec);
  if (ec) co_return std::unexpected("Failed to move node to install dir: " + error_text(ec));
  remove_quietly(temp);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<EnsureResult> ensure_node(NodeConfig config) {
  if (auto system_node = find_program(config, "node")) {
    auto version = co_await get_node_version(*system_node);
    if (version && meets_minimum_version(*version)) co_return usable(std::move(*version), false);
  }

  const fs::path managed_binary = managed_node_binary();
  std::error_code ec;
  if (fs::exists(managed_binary, ec)) {
    auto version = co_await get_node_version(managed_binary);
    if (version && meets_minimum_version(*version)) co_return usable(std::move(*version), true);
  }

  auto installed = co_await download_and_install(config);
  if (!installed) co_return std::unexpected(std::move(installed.error()));

  auto status = co_await check_status(config);
  if (status.available && status.meets_minimum) co_return status;
  co_return std::unexpected(std::string("Node.js installation completed but version check failed"));
}

core::FifoSemaphore node_lock() {
  static const auto* lock = new core::FifoSemaphore(1);
  return *lock;
}

json ensure_reply(const EnsureResult& result) {
  json reply = json::object();
  if (result) {
    reply["status"] = to_json(*result);
    reply["success"] = true;
  } else {
    reply["error"] = result.error();
    reply["success"] = false;
  }
  return reply;
}

asio::awaitable<json> ensure_node_reply(NodeConfig config) {
  auto permit = co_await node_lock().acquire();
  auto result = co_await ensure_node(std::move(config));
  json reply = ensure_reply(result);
  permit.release();
  co_return reply;
}

}  // namespace ondrel::cli::node_manager
