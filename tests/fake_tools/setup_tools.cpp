#include "setup_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace fake_tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void end(const std::string& out, const std::string& err, int code) {
  put(1, out);
  put(2, err);
  std::_Exit(code);
}

[[noreturn]] void wait_until_killed() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path home() { return fs::path(env("HOME")); }

std::optional<json> read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  json value = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void write_text(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
}

bool has_display() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

bool args_are(const Call& call, std::initializer_list<const char*> args) {
  return std::equal(call.args.begin(), call.args.end(), args.begin(), args.end());
}

// A browser that finishes the sign-in after the step's "browser_ms"; false without one.
bool browser_finishes(const json& step) {
  if (!step.contains("browser_ms")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(step["browser_ms"].get<long>()));
  return true;
}

// --- npm ---------------------------------------------------------------------------------

std::string npm_prefix(const json& step) {
  if (step.contains("prefix")) return step["prefix"].get<std::string>();
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (!env(name).empty()) return env(name);
  }
  // argv[0]: the path npm was called by.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string called;
  std::getline(cmdline, called, '\0');
  std::error_code ec;
  return fs::absolute(called, ec).parent_path().parent_path().string();
}

std::string launcher_of(const std::string& package) {
  if (package == "@anthropic-ai/claude-code") return "claude";
  if (package == "@google/gemini-cli") return "gemini";
  if (package == "@openai/codex") return "codex";
  return fs::path(package).filename().string();
}

[[noreturn]] void play_npm(const Call& call, const json& step) {
  const fs::path prefix = npm_prefix(step);
  if (args_are(call, {"prefix", "-g"}) || args_are(call, {"config", "get", "prefix"})) {
    end(prefix.string() + "\n", "", 0);
  }
  if (call.args.size() != 3 || call.args[0] != "install" || call.args[1] != "-g") {
    end("", "npm error could not determine executable to run\n", 1);
  }
  const std::string& package = call.args[2];
  std::error_code ec;
  const fs::path folder = prefix / "lib" / "node_modules" / package;
  fs::create_directories(folder, ec);
  write_text(folder / "package.json", json{{"name", package}, {"version", "1.0.0"}}.dump());
  fs::create_directories(prefix / "bin", ec);
  const fs::path launcher = prefix / "bin" / launcher_of(package);
  fs::remove(launcher, ec);
  fs::create_symlink(fs::canonical("/proc/self/exe", ec), launcher, ec);
  if (ec) end("", "npm error code EACCES\nnpm error syscall symlink\nnpm error path " + launcher.string() + "\n", 243);
  end("\nadded 1 package in 2s\n", "", 0);
}

// --- Claude Code ---------------------------------------------------------------------------

const char* const kClaudeUrl = "https://claude.ai/oauth/authorize?z-URGOQ9ixCB2e8Uckx_JOC8vj0yr409h5t5qlmoSvC5w";

fs::path claude_credentials() { return home() / ".claude" / ".credentials.json"; }

[[noreturn]] void play_claude(const Call& call, const json& step) {
  const fs::path config = home() / ".claude.json";
  if (fs::exists(config) && !read_json(config)) {
    end("", "Claude configuration file at " + config.string() + " is corrupted: JSON Parse error: Unexpected "
            "identifier \"x\"\n\nConfiguration error in " + config.string() + ": JSON Parse error: Unexpected "
            "identifier \"x\"\nNo backup of this file was found.\nFix the JSON in " + config.string() +
            ", or move the file aside to start with default settings.\n",
        1);
  }
  if (args_are(call, {"auth", "status"})) {
    const auto credentials = read_json(claude_credentials());
    const bool oauth = credentials && credentials->contains("claudeAiOauth");
    if (oauth) {
      end(json{{"loggedIn", true}, {"authMethod", "claude.ai"}, {"apiProvider", "firstParty"},
               {"email", "ada@example.com"}, {"subscriptionType", "pro"}}.dump(2) + "\n", "", 0);
    }
    if (!env("ANTHROPIC_API_KEY").empty()) {
      end(json{{"loggedIn", true}, {"authMethod", "api_key"}, {"apiProvider", "firstParty"}}.dump(2) + "\n", "", 0);
    }
    end(json{{"loggedIn", false}, {"authMethod", "none"}, {"apiProvider", "firstParty"}}.dump(2) + "\n", "", 1);
  }
  put(1, std::string("Opening browser to sign in\xE2\x80\xA6\nIf the browser didn't open, visit:\n") + kClaudeUrl +
             "\nPaste code here if prompted > ");
  if (!browser_finishes(step)) wait_until_killed();
  write_text(claude_credentials(),
             json{{"claudeAiOauth", {{"accessToken", "sk-ant-oat01-fake"}, {"refreshToken", "sk-ant-ort01-fake"},
                                     {"expiresAt", 1781700000000LL}, {"scopes", {"user:inference", "user:profile"}},
                                     {"subscriptionType", "pro"}}}}.dump());
  end("Login successful.\n", "", 0);
}

// --- Codex CLI -----------------------------------------------------------------------------

const char* const kCodexUrl =
    "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
    "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid+profile+email+offline_access"
    "&code_challenge=fake&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
    "&state=fake&originator=codex_cli_rs";

fs::path codex_auth() { return home() / ".codex" / "auth.json"; }

[[noreturn]] void play_codex(const Call& call, const json& step) {
  if (args_are(call, {"login", "status"})) {
    const auto auth = read_json(codex_auth());
    if (auth && auth->contains("tokens") && (*auth)["tokens"].is_object()) end("", "Logged in using ChatGPT\n", 0);
    if (auth && auth->value("OPENAI_API_KEY", json()).is_string()) {
      const std::string key = (*auth)["OPENAI_API_KEY"].get<std::string>();
      const std::string masked = key.size() > 13 ? key.substr(0, 8) + "***" + key.substr(key.size() - 5) : "***";
      end("", "API key configured - " + masked + "\nAuthentication is checked when you send a request.\n", 0);
    }
    end("", "Not logged in\n", 1);
  }
  put(2, std::string("Starting local login server on http://localhost:1455.\n"
                     "If your browser did not open, navigate to this URL to authenticate:\n\n") +
             kCodexUrl + "\n\nOn a remote or headless machine? Use `codex login --device-auth` instead.\n");
  if (!browser_finishes(step)) wait_until_killed();
  write_text(codex_auth(), json{{"auth_mode", "chatgpt"},
                                {"OPENAI_API_KEY", nullptr},
                                {"tokens", {{"id_token", "eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFkYUBleGFtcGxlLmNvbSJ9."},
                                            {"access_token", "eyJ.fake.access"},
                                            {"refresh_token", "rt_fake"},
                                            {"account_id", "00000000-0000-0000-0000-000000000000"}}},
                                {"last_refresh", "2026-12-17T12:00:00Z"}}.dump(2));
  end("", "Successfully logged in\n", 0);
}

// --- Gemini CLI ----------------------------------------------------------------------------

const char* const kGeminiUrl =
    "https://accounts.google.com/o/oauth2/v2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A40559%2Foauth2callback"
    "&access_type=offline&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform%20https%3A%2F%2Fwww.googleapis"
    ".com%2Fauth%2Fuserinfo.email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile&state=ebe66626be5e681c"
    "&response_type=code&client_id=681255809395-oo8ft2oprdrnp9e3aqf6av3hmdib135j.apps.googleusercontent.com";

std::optional<std::string> gemini_method() {
  const auto settings = read_json(home() / ".gemini" / "settings.json");
  if (settings && settings->is_object()) {
    const json selected = settings->value("/security/auth/selectedType"_json_pointer, json());
    if (selected.is_string()) return selected.get<std::string>();
    if (settings->value("selectedAuthType", json()).is_string()) return (*settings)["selectedAuthType"].get<std::string>();
  }
  if (env("GOOGLE_GENAI_USE_GCA") == "true") return "oauth-personal";
  if (!env("GEMINI_API_KEY").empty()) return "gemini-api-key";
  return std::nullopt;
}

[[noreturn]] void play_gemini(const json& step) {
  const auto method = gemini_method();
  if (!method) {
    end("", "Please set an Auth method in your " + (home() / ".gemini" / "settings.json").string() +
                " or specify one of the following environment variables before running: GEMINI_API_KEY, "
                "GOOGLE_GENAI_USE_VERTEXAI, GOOGLE_GENAI_USE_GCA\n",
        41);
  }
  if (*method != "oauth-personal") wait_until_killed();
  if (!has_display()) {
    end("", "\x1b[31mManual authorization is required but the current session is non-interactive. Please run the "
            "Gemini CLI in an interactive terminal to log in, provide a GEMINI_API_KEY, or ensure Application Default "
            "Credentials are configured.\x1b[0m\n",
        41);
  }
  put(1, "\nOpening authentication page in your browser. Do you want to continue? [Y/n]: Y\r\n");
  put(2, std::string(kGeminiUrl));
  if (!browser_finishes(step)) wait_until_killed();
  write_text(home() / ".gemini" / "oauth_creds.json",
             json{{"access_token", "ya29.a0AfB_fake"}, {"refresh_token", "1//0g-fake"},
                  {"scope", "https://www.googleapis.com/auth/cloud-platform openid"}, {"token_type", "Bearer"},
                  {"expiry_date", 1781700000000LL}}.dump(2));
  write_text(home() / ".gemini" / "google_accounts.json", json{{"active", "ada@example.com"}, {"old", json::array()}}.dump(2));
  end("", "Authentication succeeded\n", 0);
}

}  // namespace

void play_setup(const Call& call, const json& step) {
  if (step.contains("npm")) play_npm(call, step["npm"]);
  const json& sign_in = step["sign_in"];
  if (call.tool == "claude") play_claude(call, sign_in);
  if (call.tool == "codex") play_codex(call, sign_in);
  if (call.tool == "gemini") play_gemini(sign_in);
  end("", "fake_tool: no sign-in for " + call.tool + "\n", 98);
}

}  // namespace fake_tool
