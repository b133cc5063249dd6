// GET /cli/prerequisites, GET /node/status and POST /node/ensure through the real server
// under a temporary HOME, with the program lookup restricted to a test folder and the private
// copy's bin folder, and a loopback server playing the Node.js distribution server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/node_manager/install_fixture.h"
#include "cli/node_manager/node_config.h"
#include "cli/sha256.h"
#include "server/handlers/node.h"
#include "support/fixture_server.h"
#include "support/script.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

namespace fs = std::filesystem;
using cli::node_manager::archive_name;

class NodeRoutes : public ::testing::Test {
 protected:
  NodeRoutes()
      : server_([this](server::AgentConfig& agent) {
          const fs::path home = std::getenv("HOME");
          machine_bin_ = home / "machine-bin";
          managed_ = home / ".ondrel" / "node";
          fs::create_directories(machine_bin_);
          agent.node = config();
        }) {}

  static std::string archive_path() {
    return "/dist/v" + std::string(cli::node_manager::kNodeVersion) + "/" + archive_name();
  }

  // The digests are read when a request runs, so archives may be served after the start.
  cli::node_manager::NodeConfig config() {
    cli::node_manager::NodeConfig c;
    c.dist_base = downloads_.base();
    c.archive_digests = {{archive_name(), digest_}};
    c.download_limit = std::chrono::seconds(20);
    c.extract_limit = std::chrono::seconds(20);
    c.find_program = programs_in({machine_bin_, managed_ / "bin"});
    return c;
  }

  std::string post_ensure() {
    RawResponse reply = server_.send("POST", "/node/ensure");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    return reply.body;
  }

  FixtureServer downloads_;
  // The archive the tests serve, built before the server (its digest goes into the config).
  std::string archive_ = [] {
    const fs::path root = make_temp_dir("ondrel-node-archive-");
    make_node_tree(root, "v22.14.0");
    std::string bytes = tar_gz(root, {unpacked_name()});
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(root.parent_path() / (root.filename().string() + ".tar.gz"), ec);
    return bytes;
  }();
  std::string digest_ = cli::sha256_hex(archive_);
  fs::path machine_bin_;
  fs::path managed_;
  AgentServer server_;
};

TEST_F(NodeRoutes, NothingInstalled) {
  EXPECT_EQ(server_.send("GET", "/cli/prerequisites").body,
            R"({"managedNode":false,"nodeInstalled":false,"nodeMeetsMinimum":false,"nodeVersion":null,"npmInstalled":false})");
  EXPECT_EQ(server_.send("GET", "/node/status").body,
            R"({"available":false,"version":null,"meets_minimum":false,"managed":false,"managed_path":null})");
}

TEST_F(NodeRoutes, AMachineNodeTooOldIsReportedAndAnInstallFailureIsReplied) {
  write_script(machine_bin_ / "node", "echo v20.11.1\n");
  write_script(machine_bin_ / "npm", "echo 10.2.4\n");
  EXPECT_EQ(server_.get("/cli/prerequisites"), (json{{"managedNode", false},
                                                      {"nodeInstalled", true},
                                                      {"nodeMeetsMinimum", false},
                                                      {"nodeVersion", "v20.11.1"},
                                                      {"npmInstalled", true}}));
  EXPECT_EQ(server_.send("GET", "/node/status").body,
            R"({"available":false,"version":"v20.11.1","meets_minimum":false,"managed":false,"managed_path":null})");

  // Nothing is served: curl's own text comes back, nothing is left behind, and the agent
  // goes on answering.
  const std::string reply = post_ensure();
  EXPECT_TRUE(reply.starts_with(R"({"error":"curl failed: )")) << reply;
  EXPECT_TRUE(reply.ends_with(R"(,"success":false})")) << reply;
  EXPECT_FALSE(fs::exists(managed_));
  EXPECT_FALSE(fs::exists(managed_.parent_path() / "node_tmp"));
  EXPECT_EQ(server_.get("/node/status")["version"], "v20.11.1");
}

TEST_F(NodeRoutes, AUsableMachineNodeIsTakenWithoutADownload) {
  write_script(machine_bin_ / "node", "echo v22.3.0\n");
  EXPECT_EQ(post_ensure(),
            R"({"status":{"available":true,"managed":false,"managed_path":null,"meets_minimum":true,"version":"v22.3.0"},"success":true})");
  EXPECT_EQ(downloads_.hits(archive_path()), 0);
  EXPECT_FALSE(fs::exists(managed_));
}

TEST_F(NodeRoutes, ConcurrentEnsureCallsInstallOnceAndTheOtherRoutesSeeThePrivateCopy) {
  downloads_.serve(archive_path(), FixtureServer::Reply{200, archive_, std::chrono::milliseconds(300)});
  // The installing call reports the private copy it verified; the one that waited finds that
  // copy through the lookup's last folder, which counts as a machine Node.js.
  const std::string installed = json({{"status",
                                       {{"available", true},
                                        {"managed", true},
                                        {"managed_path", managed_.string()},
                                        {"meets_minimum", true},
                                        {"version", "v22.14.0"}}},
                                      {"success", true}})
                                    .dump();
  const std::string found =
      R"({"status":{"available":true,"managed":false,"managed_path":null,"meets_minimum":true,"version":"v22.14.0"},"success":true})";
  std::vector<std::string> replies(2);
  std::thread a([&] { replies[0] = post_ensure(); });
  std::thread b([&] { replies[1] = post_ensure(); });
  a.join();
  b.join();
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{found, installed}));
  EXPECT_EQ(downloads_.hits(archive_path()), 1);
  EXPECT_TRUE(fs::exists(managed_ / "bin" / "node"));
  EXPECT_FALSE(fs::exists(managed_.parent_path() / "node_tmp"));

  EXPECT_EQ(server_.send("GET", "/node/status").body,
            R"({"available":true,"version":"v22.14.0","meets_minimum":true,"managed":true,"managed_path":)" +
                json(managed_.string()).dump() + "}");
  EXPECT_EQ(server_.get("/cli/prerequisites"), (json{{"managedNode", true},
                                                      {"nodeInstalled", true},
                                                      {"nodeMeetsMinimum", true},
                                                      {"nodeVersion", "v22.14.0"},
                                                      {"npmInstalled", true}}));
}

}  // namespace
}  // namespace ondrel::testing
