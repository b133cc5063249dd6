// GET and POST /autostart through the real server under a temporary HOME: the XDG entry as
// the only source of GET, which bodies turn start at login on, and that a launcher failure
// leaves settings.json as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.h"
#include "server/system/launcher.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/script.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

namespace fs = std::filesystem;

class AutostartRoutes : public ::testing::Test {
 protected:
  // The installed program stands at a path under the temporary HOME.
  AutostartRoutes()
      : server_(AgentServer::Options{.preset = [this](server::Services& services) {
          app_ = fs::path(std::getenv("HOME")) / "opt" / "ondrel";
          write_script(app_, "exit 0\n");
          services.launcher = server::system::make_launcher({.app_path = app_});
        }}) {}

  fs::path autostart_dir() const { return server_.home().path() / ".config" / "autostart"; }
  fs::path entry() const { return autostart_dir() / "Ondrel.desktop"; }
  std::optional<std::string> settings_text() const {
    auto text = core::read_file(server_.home().path() / ".ondrel" / "settings.json");
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  std::optional<bool> saved_flag() const {
    auto text = settings_text();
    if (!text) return std::nullopt;
    return json::parse(*text).at("autostart").get<bool>();
  }
  std::string post(std::string_view body) {
    RawResponse reply = server_.send("POST", "/autostart", body, "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  ScopedEnv no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  fs::path app_;
  AgentServer server_;
};

TEST_F(AutostartRoutes, OnAndOffReachTheEntryAndTheSettingsFile) {
  EXPECT_EQ(server_.send("GET", "/autostart").body, R"({"enabled":false})");
  // Off with nothing registered: success, and the choice is recorded.
  EXPECT_EQ(post(R"({"enabled":false})"), R"({"enabled":false,"success":true})");
  EXPECT_EQ(saved_flag(), false);

  EXPECT_EQ(post(R"({"enabled":true})"), R"({"enabled":true,"success":true})");
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(saved_flag(), true);
  EXPECT_EQ(server_.send("GET", "/autostart").body, R"({"enabled":true})");

  // The entry alone decides GET: removed by hand, it reads off although the flag says on.
  fs::remove(entry());
  EXPECT_EQ(server_.get("/autostart"), (json{{"enabled", false}}));
  EXPECT_EQ(saved_flag(), true);
}

TEST_F(AutostartRoutes, OnlyALiteralTrueTurnsItOn) {
  const std::string head = R"({"enabled":true,"pad":")";
  const std::string padded = head + std::string(1024 - head.size() - 2, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 1024u);
  const std::string off[] = {R"({"enabled":"true"})", "[]", "null", "1", "{}", R"({"enabled":null})",
                             R"({"enabled":1})", R"([{"enabled":true}])", R"({"Enabled":true})"};
  for (const std::string& body : off) {
    SCOPED_TRACE(body);
    ASSERT_EQ(post(padded), R"({"enabled":true,"success":true})");  // the limit itself is accepted
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_EQ(post(body), R"({"enabled":false,"success":true})");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(saved_flag(), false);
  }
}

TEST_F(AutostartRoutes, ABodyOverTheLimitIsRefusedAndChangesNothing) {
  ASSERT_EQ(post(R"({"enabled":true})"), R"({"enabled":true,"success":true})");
  const auto before = settings_text();
  const std::string head = R"({"enabled":false,"pad":")";
  const std::string body = head + std::string(1025 - head.size() - 2, 'x') + R"("})";
  ASSERT_EQ(body.size(), 1025u);
  RawResponse reply = server_.send("POST", "/autostart", body, "Content-Type: application/json\r\n");
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(settings_text(), before);
}

TEST_F(AutostartRoutes, LauncherFailuresAreRepliedAndLeaveTheSettingsAlone) {
  ASSERT_EQ(post(R"({"enabled":false})"), R"({"enabled":false,"success":true})");
  const auto before = settings_text();
  ASSERT_TRUE(before);

  // The autostart folder cannot hold files: a regular file stands in its place.
  fs::create_directories(autostart_dir().parent_path());
  ASSERT_TRUE(core::write_file_atomic(autostart_dir(), "not a folder", 0644));
  EXPECT_EQ(post(R"({"enabled":true})"),
            json({{"error", core::os_error_text(ENOTDIR)}, {"success", false}}).dump());
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(server_.send("GET", "/autostart").body, R"({"enabled":false})");
  fs::remove(autostart_dir());

  // An entry that cannot be removed (a folder with something in it) fails turning off.
  ASSERT_EQ(post(R"({"enabled":true})"), R"({"enabled":true,"success":true})");
  const auto on = settings_text();
  fs::remove(entry());
  fs::create_directories(entry() / "inside");
  const std::string reply = post(R"({"enabled":false})");
  EXPECT_TRUE(reply.starts_with(R"({"error":")")) << reply;
  EXPECT_TRUE(reply.ends_with(R"(","success":false})")) << reply;
  EXPECT_EQ(settings_text(), on);
  fs::remove_all(entry());

  // A query that fails (a link pointing at itself) reads as off.
  fs::create_symlink("Ondrel.desktop", entry());
  EXPECT_EQ(server_.send("GET", "/autostart").body, R"({"enabled":false})");
}

// The settings file cannot take the flag: the reply, GET and memory all say what the login
// item now is, either way round.
TEST_F(AutostartRoutes, ASettingsFileThatCannotBeWrittenLeavesTheReplyGetAndMemoryInAgreement) {
  fs::create_directories(server_.home().path() / ".ondrel" / "settings.json" / "inside");
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const std::string wanted = json{{"enabled", enabled}}.dump();
    EXPECT_EQ(post(wanted), json({{"enabled", enabled}, {"success", true}}).dump());
    EXPECT_EQ(fs::is_regular_file(entry()), enabled);
    EXPECT_EQ(server_.send("GET", "/autostart").body, wanted);
    EXPECT_EQ(server_.services().settings.get().autostart, enabled);
  }
  // Once the file can be written, it follows.
  fs::remove_all(server_.home().path() / ".ondrel" / "settings.json");
  core::configure_write_retry({.interval = std::chrono::milliseconds(50)});
  EXPECT_TRUE(eventually([&] { return saved_flag() == false; }, std::chrono::seconds(10)));
  core::configure_write_retry({});
}

// With the launcher the agent builds for itself, the program that runs registers itself,
// installed or not (here: this test program in its build tree).
TEST(AutostartDefaultRoutes, TurningOnRegistersTheRunningProgram) {
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  AgentServer server;
  const fs::path entry = server.home().path() / ".config" / "autostart" / "Ondrel.desktop";
  EXPECT_EQ(server.send("GET", "/autostart").body, R"({"enabled":false})");
  RawResponse reply = server.send("POST", "/autostart", R"({"enabled":true})", "Content-Type: application/json\r\n");
  EXPECT_EQ(reply.body, R"({"enabled":true,"success":true})");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(core::read_file(entry).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=\"" + self.string() + "\"\n");
  EXPECT_EQ(server.send("GET", "/autostart").body, R"({"enabled":true})");
}

}  // namespace
}  // namespace ondrel::testing
