// POST /cli/logout through the real server: the sign-out commands of Claude Code and Codex
// CLI (any exit status, missing tool, hang, start failure) and Gemini's credential files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/common/discovery.h"
#include "setup_helpers.h"
#include "setup_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Replies are compared as whole JSON values, so a success reply with an additional field would
// fail these tests.
const json kSuccess = {{"success", true}};

// A tool that signs out by running a command. Gemini is not in the table because its sign-out
// removes files instead. The label is the name used in error replies, such as "Claude logout timed
// out", while cli is the id sent in the request.
struct CommandTool {
  const char* cli;
  json args;
  const char* label;
};
const CommandTool kCommandTools[] = {
    {"claude", {"auth", "logout"}, "Claude"},
    {"codex", {"logout"}, "Codex"},
};

TEST(LogoutRoute, CommandEndingInAnyWayIsASuccess) {
  for (const auto& tool : kCommandTools) {
    SCOPED_TRACE(tool.cli);
    SetupServer server({tool.cli});
    // The rule names no arguments, so the check on the recorded call below is what proves which
    // sign-out command ran. Exit status 3 with text on standard error must still give the success
    // reply.
    server.tools().set_rule({{"tool", tool.cli}, {"steps", {{{"stderr", "not signed in"}}, {{"exit", 3}}}}});
    EXPECT_EQ(server.post("/cli/logout", cli_body(tool.cli)), kSuccess);
    auto calls = calls_of(server.tools(), tool.cli);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], tool.args);
    EXPECT_EQ(calls[0]["env"]["PATH"], cli::common::build_full_path());
  }
}

TEST(LogoutRoute, MissingToolIsASuccessWithoutAProcess) {
  for (const auto& tool : kCommandTools) {
    SCOPED_TRACE(tool.cli);
    // No fake tools are installed and the program search is confined to their empty folder, so a
    // real claude or codex on the test machine cannot be found and run.
    SetupServer server({}, short_limits(), /*restricted=*/true);
    EXPECT_EQ(server.post("/cli/logout", cli_body(tool.cli)), kSuccess);
    EXPECT_TRUE(server.tools().calls().empty());
  }
}

// The command sleeps 20 s against a logout limit of 1000 ms, so the reply has to come from the
// limit and not from the command ending.
TEST(LogoutRoute, CommandPastTheLimitTimesOutAndRunsOn) {
  for (const auto& tool : kCommandTools) {
    SCOPED_TRACE(tool.cli);
    SetupServer server({tool.cli});
    server.tools().set_rule({{"tool", tool.cli}, {"steps", {{{"sleep_ms", 20000}}}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.post("/cli/logout", cli_body(tool.cli)),
              (json{{"error", std::string(tool.label) + " logout timed out"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    auto calls = calls_of(server.tools(), tool.cli);
    ASSERT_EQ(calls.size(), 1u);
    const int pid = calls[0]["pid"].get<int>();
    EXPECT_TRUE(process_alive(pid));
    // The server leaves the timed-out command running, so the test has to end it; otherwise it
    // would sleep on after the test.
    kill_leftover(pid);
  }
}

TEST(LogoutRoute, CommandThatCannotStart) {
  for (const auto& tool : kCommandTools) {
    SCOPED_TRACE(tool.cli);
    SetupServer server({}, short_limits(), /*restricted=*/true);
    const auto program = server.tools().bin() / tool.cli;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. Mode 0644 has no execute bit: the program is found by name, but starting it
    // fails with error 13.
    std::ofstream(program) << "not a program";
    ::chmod(program.c_str(), 0644);
    EXPECT_EQ(server.post("/cli/logout", cli_body(tool.cli)),
              (json{{"error", std::string(tool.label) + " logout failed: Permission denied (os error 13)"}}));
  }
}

// The OAuth file is removed first and a failure there ends the sign-out, while a missing file
// counts as already removed.
TEST(LogoutRoute, GeminiCredentialFiles) {
  struct Case {
    const char* name;
    bool oauth;          // oauth_creds.json present as a file
    bool oauth_folder;   // a folder in its place
    bool accounts;       // google_accounts.json present as a file
    bool accounts_folder;
    json reply;
  };
  const Case cases[] = {
      {"neither present", false, false, false, false, kSuccess},
      {"both present", true, false, true, false, kSuccess},
      {"only accounts", false, false, true, false, kSuccess},
      {"oauth cannot be removed", false, true, true, false,
       {{"error", "Failed to remove oauth_creds.json: Is a directory (os error 21)"}}},
      {"accounts cannot be removed", true, false, false, true,
       {{"error", "Failed to remove google_accounts.json: Is a directory (os error 21)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupServer server({});
    const auto folder = server.home().path() / ".gemini";
    const auto oauth = folder / "oauth_creds.json";
    const auto accounts = folder / "google_accounts.json";
    std::filesystem::create_directories(folder);
    if (c.oauth) std::ofstream(oauth) << "{}";
    if (c.oauth_folder) std::filesystem::create_directories(oauth / "inner");
    if (c.accounts) std::ofstream(accounts) << "{}";
    if (c.accounts_folder) std::filesystem::create_directories(accounts);

    EXPECT_EQ(server.post("/cli/logout", cli_body("gemini")), c.reply);
    // Files are gone on success; a failure leaves the folder, and the second file when the
    // first could not be removed.
    EXPECT_FALSE(std::filesystem::is_regular_file(oauth));
    EXPECT_EQ(std::filesystem::exists(oauth), c.oauth_folder);
    // With a folder in place of oauth_creds.json, the accounts file is never reached and survives.
    // With a folder at google_accounts.json, the OAuth file is already gone and only that folder
    // remains.
    EXPECT_EQ(std::filesystem::exists(accounts), c.oauth_folder || c.accounts_folder);
  }
}

// Ids match by exact case, so "Claude" is refused although claude is installed. An empty id is
// echoed as nothing, which leaves the message ending in a space.
TEST(LogoutRoute, UnknownToolIdIsEchoed) {
  SetupServer server({"claude"});
  EXPECT_EQ(server.post("/cli/logout", cli_body("Claude")), (json{{"error", "Unknown CLI: Claude"}}));
  EXPECT_EQ(server.post("/cli/logout", cli_body("")), (json{{"error", "Unknown CLI: "}}));
  EXPECT_TRUE(server.tools().calls().empty());
}

}  // namespace
}  // namespace ondrel::testing
