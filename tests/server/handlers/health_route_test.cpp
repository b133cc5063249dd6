// GET /health through the real server with the fake tools on PATH: each tool's facts for
// not installed / installed and signed out / signed in, asking only what the entry needs;
// the active tool, today's usage, the locale, and keys sorted at every level.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "server/analysis/usage_tracker.h"
#include "settings/settings_store.h"
#include "support/descriptors.h"
#include "support/fake_tool.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

// The locale variables, all cleared except LANG.
struct Locale {
  ScopedEnv language{"LANGUAGE", std::nullopt};
  ScopedEnv lc_all{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang;
  explicit Locale(std::optional<std::string> value) : lang("LANG", std::move(value)) {}
};

json not_installed(std::string id, std::string name, std::string display) {
  return json{{"accountInfo", nullptr}, {"authenticated", false}, {"displayName", std::move(display)},
              {"id", std::move(id)},     {"installed", false},      {"name", std::move(name)},
              {"needsUpgrade", false},   {"tokenInfo", nullptr},    {"usageInfo", nullptr}};
}

const json kClaudeAbsent = not_installed("claude", "Claude Code", "Claude");
const json kCodexAbsent = not_installed("codex", "Codex CLI", "ChatGPT");
const json kGeminiAbsent = not_installed("gemini", "Gemini CLI", "Gemini");

// The raw reply, checked to be written with sorted keys at every level.
json health(AgentServer& server) {
  RawResponse reply = server.send("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  json value = json::parse(reply.body);
  EXPECT_EQ(reply.body, value.dump()) << "keys not sorted";
  return value;
}

// The entries in their fixed order: Claude Code, Codex CLI, Gemini CLI (the list holds the
// adapters the registry has, in that order).
void expect_tools(const json& reply, const json& claude, const json& codex = kCodexAbsent,
                  const json& gemini = kGeminiAbsent) {
  const std::map<std::string, json> expected = {{"claude", claude}, {"codex", codex}, {"gemini", gemini}};
  const std::vector<std::string> order = {"claude", "codex", "gemini"};
  const json& tools = reply.at("availableCLIs");
  ASSERT_TRUE(tools.is_array());
  ASSERT_FALSE(tools.empty());
  std::size_t next = 0;
  for (const json& entry : tools) {
    const std::string id = entry.at("id");
    while (next < order.size() && order[next] != id) ++next;
    ASSERT_LT(next, order.size()) << "out of order or unknown: " << id;
    EXPECT_EQ(entry, expected.at(id));
    ++next;
  }
  EXPECT_EQ(tools[0]["id"], "claude");
}

std::size_t auth_status_calls(const FakeTools& tools) {
  std::size_t n = 0;
  for (const json& call : tools.calls()) {
    if (call["tool"] == "claude" && call["args"] == json::array({"auth", "status"})) ++n;
  }
  return n;
}

TEST(HealthRoute, NothingInstalledNothingChosenNothingCounted) {
  Locale locale(std::nullopt);
  AgentServer server;
  const json reply = health(server);
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["activeCli"], nullptr);
  EXPECT_EQ(reply["analysisCount"], 0);
  EXPECT_EQ(reply["dailyUsage"], json::object());
  EXPECT_EQ(reply["locale"], "en");
  EXPECT_EQ(reply.size(), 6u);
  expect_tools(reply, kClaudeAbsent);
  // Extra segments are served too.
  EXPECT_EQ(server.get("/health/anything")["status"], "ok");
}

TEST(HealthRoute, InstalledButSignedOutAsksOnlyWhetherSignedIn) {
  AgentServer server;
  FakeTools tools({"claude"});
  tools.set_rule({{"tool", "claude"}, {"args", {"auth", "status"}}, {"steps", {{{"line", {{"loggedIn", false}}}}}}});

  json claude = kClaudeAbsent;
  claude["installed"] = true;
  expect_tools(health(server), claude);
  EXPECT_EQ(auth_status_calls(tools), 1u);

  // A status command that fails counts as signed out too.
  tools.set_rule({{"tool", "claude"}, {"steps", {{{"stderr", "boom"}}, {{"exit", 1}}}}});
  expect_tools(health(server), claude);
}

// Out of descriptors, the sign-in check cannot run: the route still answers 200 "ok", the tool
// it could not ask shown as not signed in; the shortage is logged once while it lasts, and
// again when a later one begins.
TEST(HealthRoute, ACheckThatCannotRunStillAnswersOkAndIsLoggedOncePerShortage) {
  AgentServer server;
  const auto log_path = server.home().path() / ".ondrel" / "logs" / "ondrel.log";
  ASSERT_TRUE(core::open_log_file(log_path));
  FakeTools tools({"claude"});
  tools.set_rule({{"tool", "claude"}, {"args", {"auth", "status"}}, {"steps", {{{"line", {{"loggedIn", true}}}}}}});
  EXPECT_EQ(health(server)["availableCLIs"][0]["authenticated"], true);  // no shortage before
  HttpClient client(server.port());
  client.send(http_request("GET", "/jobs/x"));  // the connection is accepted before the shortage
  ASSERT_EQ(client.read_response().status, 200);

  json starved_claude = kClaudeAbsent;
  starved_claude["installed"] = true;
  const auto starved_replies = [&](int count) {
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.exhausted());
    std::vector<RawResponse> replies;
    for (int i = 0; i < count; ++i) {
      client.send(http_request("GET", "/health"));
      replies.push_back(client.read_response());
    }
    used_up.release();
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.status, 200);
      const json value = json::parse(reply.body);
      EXPECT_EQ(value["status"], "ok");
      expect_tools(value, starved_claude);
    }
  };
  const auto warnings = [&] {
    const std::string text = core::read_file(log_path).value_or("");
    const std::string line = "[WARN] [health] claude auth status could not run: Too many open files (os error 24)";
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };

  starved_replies(2);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(health(server)["availableCLIs"][0]["authenticated"], true);  // whole again
  starved_replies(1);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(health(server)["availableCLIs"][0]["authenticated"], true);
  core::close_log_file();
}

TEST(HealthRoute, SignedInToolReportsAccountTokenAndUsage) {
  AgentServer server;
  FakeTools tools({"claude"});
  tools.set_rule({{"tool", "claude"},
                  {"args", {"auth", "status"}},
                  {"steps",
                   {{{"line", {{"loggedIn", true}, {"email", "ada@example.com"}, {"subscriptionType", "max"}}}}}}});
  std::ofstream(server.home().path() / ".claude.json")
      << json{{"oauthAccount", {{"billingType", "stripe_subscription"}, {"hasExtraUsageEnabled", true}}}}.dump();

  json claude = {{"accountInfo", "ada@example.com (max)"},
                 {"authenticated", true},
                 {"displayName", "Claude"},
                 {"id", "claude"},
                 {"installed", true},
                 {"name", "Claude Code"},
                 {"needsUpgrade", false},
                 {"tokenInfo", {{"status", "available"}}},
                 {"usageInfo", {{"hasExtraUsage", true}, {"plan", "Pro"}}}};
  expect_tools(health(server), claude);
  // Once for signed-in, once for the account line.
  EXPECT_EQ(auth_status_calls(tools), 2u);
}

TEST(HealthRoute, ReportsTheActiveToolTodaysUsageAndTheLocale) {
  struct Case {
    std::optional<std::string> lang;
    std::string locale;
  };
  const std::vector<Case> cases = {{"ko_KR.UTF-8", "ko-KR"}, {"de_DE@euro", "de-DE"}, {"C", "en"}, {"POSIX", "en"}};

  AgentServer server;
  ASSERT_TRUE(server.services().settings.set_active_cli("gemini"));
  auto usage = server.services().usage;
  usage.increment("claude");
  usage.increment("claude");
  usage.increment("codex");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    Locale locale(c.lang);
    const json reply = health(server);
    EXPECT_EQ(reply["activeCli"], "gemini");
    EXPECT_EQ(reply["dailyUsage"], (json{{"claude", 2}, {"codex", 1}}));
    EXPECT_EQ(reply["analysisCount"], 3);
    EXPECT_EQ(reply["locale"], c.locale);
  }
}

// Each sign-in form of Codex and Gemini as their releases of today leave it in their files,
// judged as the tools judge it; the status commands are the fake tools' cuts of the real ones
// (Codex prints its account line on standard error).
TEST(HealthRoute, EachSignInFormOfCodexAndGemini) {
  const std::string chatgpt = R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": null, "tokens": {
      "id_token": "eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFkYUBleGFtcGxlLmNvbSJ9.", "access_token": "eyJ.a.b",
      "refresh_token": "rt_x", "account_id": "acc"}, "last_refresh": "2026-12-17T12:00:00Z"})";
  const std::string api_key = R"({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-proj-0123456789abcdef"})";
  const std::string google = R"({"access_token": "ya29.a0AfB", "refresh_token": "1//0g", "token_type": "Bearer"})";
  struct Case {
    const char* name;
    std::optional<std::string> codex_auth, gemini_creds, gemini_settings, gemini_key;
    json codex_account, gemini_account;  // null: not signed in
  };
  const Case cases[] = {
      {"ChatGPT and Google sign-ins", chatgpt, google, std::nullopt, std::nullopt, "Logged in using ChatGPT",
       "ada@example.com"},
      {"API keys, no Gemini method selected", api_key, std::nullopt, std::nullopt, "AIza-test",
       "API key configured - sk-proj-***bcdef\nAuthentication is checked when you send a request.", "Authenticated"},
      {"a Gemini key whose method is not selected", std::nullopt, std::nullopt,
       R"({"security": {"auth": {"selectedType": "oauth-personal"}}})", "AIza-test", nullptr, nullptr},
      {"corrupted credentials files", "{\"tokens\": ", "{\"access_token\": \"ya29", std::nullopt, std::nullopt,
       nullptr, nullptr},
      {"Google credentials without a token", std::nullopt, R"({"token_type": "Bearer"})", std::nullopt,
       std::nullopt, nullptr, nullptr},
      {"signed out", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentServer server;
    FakeTools tools({"codex", "gemini"});
    tools.set_rule({{"stdin", "ignore"}, {"steps", json::array({{{"sign_in", json::object()}}})}});
    ScopedEnv key("GEMINI_API_KEY", c.gemini_key);
    const auto put = [&](const char* relative, const std::optional<std::string>& text) {
      if (!text) return;
      const auto file = server.home().path() / relative;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *text;
    };
    put(".codex/auth.json", c.codex_auth);
    put(".gemini/oauth_creds.json", c.gemini_creds);
    put(".gemini/settings.json", c.gemini_settings);
    if (c.gemini_creds) put(".gemini/google_accounts.json", std::string(R"({"active": "ada@example.com"})"));

    const json reply = health(server);
    const json& tools_reply = reply["availableCLIs"];
    ASSERT_EQ(tools_reply.size(), 3u);
    EXPECT_EQ(tools_reply[1]["authenticated"], !c.codex_account.is_null());
    EXPECT_EQ(tools_reply[1]["accountInfo"], c.codex_account);
    EXPECT_EQ(tools_reply[2]["authenticated"], !c.gemini_account.is_null());
    EXPECT_EQ(tools_reply[2]["accountInfo"], c.gemini_account);
    for (const json& call : tools.calls()) EXPECT_EQ(call["tool"], "codex") << "Gemini is judged from its files";
  }
}

// Requests that ask while a tool's checks run share them: however many arrive at once, each
// tool's status commands run once per round of checks, every reply has the same bytes, and
// those are the bytes of a request asked alone.
TEST(HealthRoute, ConcurrentRequestsShareTheChecksInFlight) {
  AgentServer server;
  FakeTools tools({"claude", "codex"});
  std::ofstream(server.home().path() / ".claude.json") << json{{"oauthAccount", {{"billingType", "x"}}}}.dump();
  std::filesystem::create_directories(server.home().path() / ".codex");
  std::ofstream(server.home().path() / ".codex" / "auth.json")
      << R"({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-proj-0123456789abcdef"})";
  const json signed_in = {{"line", {{"loggedIn", true}, {"email", "ada@example.com"}, {"subscriptionType", "pro"}}}};
  // The first status command is slow, so that every request below arrives while it runs;
  // codex's first is slow too: the requests that shared claude's checks go on to codex's one
  // by one, as their threads get to them.
  tools.set_scenario(json{{"rules", json::array({
      {{"tool", "claude"}, {"call", 1}, {"stdin", "ignore"},
       {"steps", json::array({{{"sleep_ms", 3000}}, signed_in})}},
      {{"tool", "claude"}, {"stdin", "ignore"}, {"steps", json::array({signed_in})}},
      {{"tool", "codex"}, {"call", 1}, {"stdin", "ignore"},
       {"steps", json::array({{{"sleep_ms", 1000}}, {{"sign_in", json::object()}}})}},
      {{"tool", "codex"}, {"stdin", "ignore"}, {"steps", json::array({{{"sign_in", json::object()}}})}},
  })}});

  constexpr int kRequests = 40;
  std::vector<RawResponse> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      HttpClient client(server.port());
      client.send(http_request("GET", "/health"));
      replies[i] = client.read_response();
    });
  }
  for (auto& client : clients) client.join();

  // One round: claude's sign-in test and account line, codex's account line. Before the
  // sharing every request started its own (120 commands for 40 requests).
  const auto calls = tools.calls();
  EXPECT_EQ(calls.size(), 3u);
  const RawResponse alone = server.send("GET", "/health");
  ASSERT_EQ(alone.status, 200);
  EXPECT_EQ(json::parse(alone.body)["availableCLIs"][0]["authenticated"], true);
  EXPECT_EQ(json::parse(alone.body)["availableCLIs"][1]["accountInfo"],
            "API key configured - sk-proj-***bcdef\nAuthentication is checked when you send a request.");
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, alone.body);
  }
  EXPECT_EQ(tools.calls().size(), 6u) << "a request after the round runs its own";
}

}  // namespace
}  // namespace ondrel::testing
