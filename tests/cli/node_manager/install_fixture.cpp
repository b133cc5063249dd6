/*
 * Builds small Node.js archives with the real tar, serves them from a loopback server and points
 * the installer's configuration at that server. `good_archive` lays out a tree and packs it,
 * `serve_archive` publishes the bytes and records their digest, and `ensure` runs the installer
 * with a configuration built at that moment. Tests therefore have to change the server or
 * `digests_` before they call `config` or `ensure`.
 */
#include "install_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>

#include "cli/sha256.h"
#include "support/script.h"

extern char** environ;

namespace ondrel::testing {
namespace fs = std::filesystem;
using cli::node_manager::archive_name;

std::string unpacked_name() {
  return "node-v" + std::string(cli::node_manager::kNodeVersion) + "-" + std::string(cli::node_manager::kNodePlatform);
}

int run_program(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in `argv`, which must hold at least the program name: with
  // an empty list `args[0]` would be the closing null pointer that the spawn call needs at the
  // end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_node_tree(const fs::path& root, const std::string& version) {
  const fs::path dir = root / unpacked_name();
  write_script(dir / "bin" / "node", "echo " + version + "\n");
  write_script(dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "echo npm\n");
  // The target is relative to bin, so the link still resolves after the whole folder is moved. It
  // comes after the scripts because bin has to exist by then.
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", dir / "bin" / "npm");
}

std::string tar_gz(const fs::path& root, const std::vector<std::string>& members, const std::vector<std::string>& extra) {
  // The archive goes beside `root`, not into it, so tar never packs its own output: "tree1"
  // becomes "tree1.tar.gz" in the parent folder.
  const fs::path out = root.parent_path() / (root.filename().string() + ".tar.gz");
  std::vector<std::string> argv = {"tar", "-czf", out.string(), "-C", root.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), members.begin(), members.end());
  if (run_program(argv) != 0) throw std::runtime_error("tar -czf failed");
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

InstallTest::InstallTest() : work_(make_temp_dir("ondrel-install-")) {
  fs::create_directories(machine_bin());
  // A digest is known even before an archive is served, so a failing download gets that far.
  digests_[archive_name()] = cli::sha256_hex("no archive served");
}

InstallTest::~InstallTest() {
  // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(work_, ec);
}

std::string InstallTest::archive_path() {
  return "/dist/v" + std::string(cli::node_manager::kNodeVersion) + "/" + archive_name();
}

void InstallTest::serve_archive(const std::string& bytes) {
  server_.serve(archive_path(), FixtureServer::Reply{200, bytes});
  // This replaces an earlier digest for the same name, so a test that wants a wrong or missing one
  // has to change `digests_` after this call.
  digests_[archive_name()] = cli::sha256_hex(bytes);
}

std::string InstallTest::good_archive(const std::string& version) {
  // Shared by all tests in the process, so every call gets a new folder. In a reused one, creating
  // the npm link a second time would fail.
  static int counter = 0;
  const fs::path root = work_ / ("tree" + std::to_string(++counter));
  make_node_tree(root, version);
  return tar_gz(root, {unpacked_name()});
}

cli::node_manager::NodeConfig InstallTest::config() const {
  cli::node_manager::NodeConfig c;
  c.dist_base = server_.base();
  c.archive_digests = digests_;
  c.download_limit = std::chrono::seconds(20);
  c.extract_limit = std::chrono::seconds(20);
  c.find_program = programs_in({machine_bin(), managed() / "bin"});
  return c;
}

cli::node_manager::EnsureResult InstallTest::ensure() {
  return runtime_.block_on(cli::node_manager::ensure_node(config()));
}

}  // namespace ondrel::testing
