// GET and POST /settings through the real server: validation of the tool id, the order of
// the two updates, what reaches settings.json, and what is never shown.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "settings/settings_store.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

// Checks updates from up to three sides: the reply, a later GET, and the JSON on disk as
// settings_file parses it. Each test starts its own AgentServer and sends its requests in a fixed
// order, because settings carry over from one request to the next. Replies say activeCli where the
// file says active_cli. A refused tool id is still answered with status 200, and this object is
// the whole body.
const json kInvalidCli = {{"error", "Invalid CLI. Allowed: claude, codex, gemini"}};

// Gives nullopt when the file cannot be read, so a test can tell a file never written from one
// holding defaults. Text that is not JSON makes json::parse throw, which fails the test.
std::optional<json> settings_file(const AgentServer& server) {
  auto text = core::read_file(server.home().path() / ".ondrel" / "settings.json");
  if (!text) return std::nullopt;
  return json::parse(*text);
}

TEST(SettingsRoutes, FreshInstallationAndAcceptedUpdates) {
  AgentServer server;
  RawResponse fresh = server.send("GET", "/settings");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"activeCli":null,"onboarded":false})");

  // Changing nothing writes nothing.
  EXPECT_EQ(server.post("/settings", "{}").dump(), fresh.body);
  EXPECT_EQ(server.post("/settings", R"({"activeCli":null,"onboarded":null})").dump(), fresh.body);
  // Has to come before the first accepted update, which creates the file.
  EXPECT_FALSE(settings_file(server));

  EXPECT_EQ(server.send("POST", "/settings", R"({"activeCli":"gemini"})").body,
            R"({"activeCli":"gemini","onboarded":false})");
  EXPECT_EQ(server.get("/settings"), (json{{"activeCli", "gemini"}, {"onboarded", false}}));
  EXPECT_EQ(settings_file(server), (json{{"active_cli", "gemini"}, {"onboarded", false}, {"autostart", false}}));

  // onboarded alone leaves the tool; both together apply both.
  EXPECT_EQ(server.post("/settings", R"({"onboarded":true})"), (json{{"activeCli", "gemini"}, {"onboarded", true}}));
  // The unknown key is dropped: neither the reply nor the file compared below holds extra.
  EXPECT_EQ(server.post("/settings", R"({"activeCli":"codex","onboarded":false,"extra":[1]})"),
            (json{{"activeCli", "codex"}, {"onboarded", false}}));
  EXPECT_EQ(settings_file(server), (json{{"active_cli", "codex"}, {"onboarded", false}, {"autostart", false}}));

  // null never clears the tool.
  EXPECT_EQ(server.post("/settings", R"({"activeCli":null})")["activeCli"], "codex");
}

TEST(SettingsRoutes, AnUnknownToolChangesNothing) {
  AgentServer server;
  ASSERT_TRUE(server.post("/settings", R"({"activeCli":"claude","onboarded":false})").contains("activeCli"));
  const auto before = settings_file(server);
  // Without a file, this and the later reads would both be nullopt, and the comparison in the loop
  // would prove nothing.
  ASSERT_TRUE(before);

  // A capital, a leading space and an empty string are all refused. The last body also sets
  // onboarded to true, yet the GET still expects false: a refused tool stops the other update too.
  for (const char* body : {R"({"activeCli":"Claude"})", R"({"activeCli":" claude"})", R"({"activeCli":""})",
                           R"({"activeCli":"cursor","onboarded":true})"}) {
    SCOPED_TRACE(body);
    RawResponse reply = server.send("POST", "/settings", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kInvalidCli.dump());
    EXPECT_EQ(server.get("/settings"), (json{{"activeCli", "claude"}, {"onboarded", false}}));
    EXPECT_EQ(settings_file(server), before);
  }
}

// A change the file cannot take is reported, not answered as saved; memory keeps it.
TEST(SettingsRoutes, AChangeThatCannotBeSavedSaysSo) {
  AgentServer server;
  const auto file = server.home().path() / ".ondrel" / "settings.json";
  // A non-empty directory at the file's path makes the save fail with EISDIR, whose text the
  // replies carry.
  std::filesystem::create_directories(file / "inside");
  const std::string not_saved = json{{"error", "Could not save settings: " + core::os_error_text(EISDIR)}}.dump();
  for (const char* body : {R"({"activeCli":"codex"})", R"({"onboarded":true})", R"({"activeCli":"gemini","onboarded":true})"}) {
    SCOPED_TRACE(body);
    RawResponse reply = server.send("POST", "/settings", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, not_saved);
  }
  // The failed saves add up in memory: codex, then onboarded true, then gemini with true.
  EXPECT_EQ(server.get("/settings"), (json{{"activeCli", "gemini"}, {"onboarded", true}}));
  // An unknown tool is still refused as such.
  EXPECT_EQ(server.send("POST", "/settings", R"({"activeCli":"cursor"})").body, kInvalidCli.dump());
}

TEST(SettingsRoutes, AutostartIsNeitherShownNorChanged) {
  AgentServer server;
  server.services().settings.set_autostart(true);
  EXPECT_EQ(server.get("/settings"), (json{{"activeCli", nullptr}, {"onboarded", false}}));
  EXPECT_EQ(server.post("/settings", R"({"onboarded":true,"autostart":false})"),
            (json{{"activeCli", nullptr}, {"onboarded", true}}));
  EXPECT_TRUE(server.services().settings.get().autostart);
  // While no tool is chosen, active_cli is absent from the file rather than null.
  EXPECT_EQ(settings_file(server), (json{{"onboarded", true}, {"autostart", true}}));
}

TEST(SettingsRoutes, BodiesOfTheWrongShapeNeverReachTheHandler) {
  AgentServer server;
  RawResponse reply = server.send("POST", "/settings", R"({"onboarded":"yes"})");
  EXPECT_EQ(reply.status, 400);
  // rfind with position 0 can match only at index 0, so this checks the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(reply.body.rfind("Request body deserialize error: invalid type: string \"yes\", expected a boolean", 0), 0u)
      << reply.body;
  EXPECT_EQ(server.get("/settings")["onboarded"], false);
}

}  // namespace
}  // namespace ondrel::testing
