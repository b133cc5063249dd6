#pragma once
// Shared set-up of the install tests: a temporary HOME, the runtime, a loopback server that
// plays the distribution server, archives built with the system tar, and a program lookup
// restricted to a test folder and the private copy's bin folder (the machine's own node and
// tools never take part).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/node_manager/install.h"
#include "core/runtime.h"
#include "support/fixture_server.h"
#include "support/temp_home.h"

namespace ondrel::testing {

// The folder inside the official archive: "node-v22.14.0-linux-x64".
std::string unpacked_name();

// Runs a program (no shell) and returns its exit code; -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// Creates `root`/<unpacked_name()> with bin/node printing `version`, lib/node_modules/npm/
// bin/npm-cli.js and the link bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js, as the
// real archive has.
void make_node_tree(const std::filesystem::path& root, const std::string& version);

// `tar -czf` of `members` under `root`, with `extra` arguments before them; the bytes.
std::string tar_gz(const std::filesystem::path& root, const std::vector<std::string>& members,
                   const std::vector<std::string>& extra = {});

class InstallTest : public ::testing::Test {
 protected:
  InstallTest();
  ~InstallTest() override;

  // The archive path on the fixture server.
  static std::string archive_path();
  // Serves `bytes` as the archive and lists their digest as the known one.
  void serve_archive(const std::string& bytes);
  // An archive of a well-formed Node.js folder whose node prints `version`.
  std::string good_archive(const std::string& version = "v22.14.0");

  cli::node_manager::NodeConfig config() const;
  cli::node_manager::EnsureResult ensure();

  std::filesystem::path managed() const { return home_.path() / ".ondrel" / "node"; }
  std::filesystem::path temp() const { return home_.path() / ".ondrel" / "node_tmp"; }
  // Searched first by the program lookup (a "machine" node or tools go here).
  std::filesystem::path machine_bin() const { return work_ / "machine-bin"; }
  const std::filesystem::path& work() const { return work_; }

  TempHome home_;
  std::filesystem::path work_;
  FixtureServer server_;
  core::Runtime runtime_{4};
  std::map<std::string, std::string, std::less<>> digests_;
};

}  // namespace ondrel::testing
