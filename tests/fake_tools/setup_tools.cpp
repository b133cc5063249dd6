/*
 * Plays the setup side of the command-line tools: npm's prefix query and global install, then the
 * status and sign-in calls of three assistants. play_setup picks one player from the step or the
 * tool's name, and control never comes back, since a player either ends the process or sleeps
 * until it is killed. What a player answers depends on files under HOME, environment variables and
 * the step. A finished sign-in leaves credential files there, and later status calls of Claude and
 * Codex look at those same files, so state passes between separate processes through the disk
 * alone.
 */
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

// Writes straight to the descriptor, looping because one write may take only part of the text.
// Nothing stays in a stdio buffer, which matters because the process later ends without flushing
// any.
void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// _Exit skips destructors, exit handlers and stream flushing, so both texts must go out through
// put first.
[[noreturn]] void end(const std::string& out, const std::string& err, int code) {
  put(1, out);
  put(2, err);
  std::_Exit(code);
}

// A recorded run of today's release played as it ended: its outputs, its exit status.
[[noreturn]] void end_as(const RecordedRun& run) { end(run.out, run.err, run.exit.value_or(0)); }

// Stands for a sign-in still waiting for its user: the process stays alive, with what it printed
// so far already visible, until its caller ends it.
[[noreturn]] void wait_until_killed() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

// An unset variable and an empty one look the same to callers, which test only for emptiness.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path home() { return fs::path(env("HOME")); }

// Parses without exceptions. A missing file and malformed JSON both give nullopt, so a caller that
// must tell them apart also has to check that the file exists.
std::optional<json> read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  json value = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Replaces the whole file, creating its folders first, and then narrows its mode to 0600.
void write_text(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
}

bool has_display() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

// Compares the whole list, length included: "auth status" matches, while "auth status --json" does
// not.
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
    // The step's own prefix wins, then the lowercase variable, then the uppercase one; an empty
    // variable counts as absent.
    if (!env(name).empty()) return env(name);
  }
  // argv[0]: the path npm was called by.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  // Arguments in this file are separated by NUL bytes, so reading to the first one yields argv[0].
  // Dropping the name and its folder gives the prefix: /opt/node/bin/npm becomes /opt/node.
  std::string called;
  std::getline(cmdline, called, '\0');
  std::error_code ec;
  return fs::absolute(called, ec).parent_path().parent_path().string();
}

std::string launcher_of(const std::string& package) {
  if (package == "@anthropic-ai/claude-code") return "claude";
  if (package == "@google/gemini-cli") return "gemini";
  if (package == "@openai/codex") return "codex";
  // Other packages get the last part of their name, so "@scope/tool" is launched as "tool".
  return fs::path(package).filename().string();
}

[[noreturn]] void play_npm(const Call& call, const json& step) {
  const fs::path prefix = npm_prefix(step);
  // Both spellings of the prefix question are answered before the install check, which would
  // otherwise refuse them.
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
  // create_symlink fails on an existing path, so an old launcher goes first and a repeated install
  // succeeds.
  fs::remove(launcher, ec);
  // The launcher points at this very executable, so running the "installed" tool starts the fake
  // again under the new name. This call resets the error code, so the test below reports the
  // link's outcome, not that of earlier steps.
  fs::create_symlink(fs::canonical("/proc/self/exe", ec), launcher, ec);
  if (ec) end("", "npm error code EACCES\nnpm error syscall symlink\nnpm error path " + launcher.string() + "\n", 243);
  end("\nadded 1 package in 2s\n", "", 0);
}

// --- Claude Code ---------------------------------------------------------------------------

fs::path claude_credentials() { return home() / ".claude" / ".credentials.json"; }

[[noreturn]] void play_claude(const Call& call, const json& step) {
  const fs::path config = home() / ".claude.json";
  const bool status = args_are(call, {"auth", "status"});
  // A configuration file that exists but does not parse stops both status and login before
  // credentials are considered; a missing one is no obstacle.
  if (fs::exists(config) && !read_json(config)) {
    end_as(recorded_run(call, status ? "early-exit.auth-status" : "early-exit.auth-login"));
  }
  if (status) {
    // Stored credentials take precedence over an API key in the environment, so with both present
    // the status shows the browser sign-in.
    const auto credentials = read_json(claude_credentials());
    if (credentials && credentials->contains("claudeAiOauth")) end_as(recorded_run(call, "health-oauth-files.auth-status"));
    if (!env("ANTHROPIC_API_KEY").empty()) end_as(recorded_run(call, "health-api-key-anthropic-api-key.auth-status"));
    end_as(recorded_run(call, "health-signed-out.auth-status"));
  }
  // What it printed while it waited for the browser (its notes on a configuration file that
  // the recording's earlier step had removed left out).
  put(1, recorded_run(call, "sign-in-with-no-display.auth-login").out);
  if (!browser_finishes(step)) wait_until_killed();
  // Stored before success is announced, so whoever reacts to the message finds the file in place.
  write_text(claude_credentials(), recorded_file(call, "browser..credentials.json"));
  end("Login successful.\n", "", 0);
}

// --- Codex CLI -----------------------------------------------------------------------------

fs::path codex_auth() { return home() / ".codex" / "auth.json"; }

[[noreturn]] void play_codex(const Call& call, const json& step) {
  if (args_are(call, {"login", "status"})) {
    const auto auth = read_json(codex_auth());
    // The type check matters as well as the presence check: a "tokens" entry that is null falls
    // through to the API key test.
    if (auth && auth->contains("tokens") && (*auth)["tokens"].is_object()) end_as(recorded_run(call, "health-oauth-files.login-status"));
    // The stored key is passed on so that the recorded status shows this run's key where it was
    // masked.
    if (auth && auth->value("OPENAI_API_KEY", json()).is_string()) {
      end_as(recorded_run(call, "health-api-key-codex-login-with-api-key.login-status",
                          (*auth)["OPENAI_API_KEY"].get<std::string>()));
    }
    end_as(recorded_run(call, "health-signed-out.login-status"));
  }
  // Codex's waiting text and its success message go to standard error, unlike Claude's, which use
  // standard output.
  put(2, recorded_run(call, "sign-in-with-no-display.login").err);
  if (!browser_finishes(step)) wait_until_killed();
  write_text(codex_auth(), recorded_file(call, "browser.auth.json"));
  end("", "Successfully logged in\n", 0);
}

// --- Gemini CLI ----------------------------------------------------------------------------

const char* const kGeminiUrl =
    "https://accounts.google.com/o/oauth2/v2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A40559%2Foauth2callback"
    "&access_type=offline&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform%20https%3A%2F%2Fwww.googleapis"
    ".com%2Fauth%2Fuserinfo.email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile&state=ebe66626be5e681c"
    "&response_type=code&client_id=681255809395-oo8ft2oprdrnp9e3aqf6av3hmdib135j.apps.googleusercontent.com";

// Settings outrank the environment, and within them the nested entry outranks the flat
// "selectedAuthType". GOOGLE_GENAI_USE_GCA counts only when exactly "true", and it beats
// GEMINI_API_KEY. Nullopt means no method was chosen.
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

[[noreturn]] void play_gemini(const Call& call, const json& step) {
  const auto method = gemini_method();
  if (!method) end_as(recorded_run(call, "no-method.bare"));
  // Only "oauth-personal" has a browser sign-in to play; with another method the tool just keeps
  // running.
  if (*method != "oauth-personal") wait_until_killed();
  // The browser road needs DISPLAY or WAYLAND_DISPLAY; without either the recorded early exit is
  // played and no credentials are written.
  if (!has_display()) end_as(recorded_run(call, "early-exit.bare"));
  put(1, recorded_run(call, "sign-in-with-a-browser.bare").out);
  // Its link, where a browser that did not open leaves it: the recorded release handed it to
  // its browser and printed none.
  put(2, std::string(kGeminiUrl));
  if (!browser_finishes(step)) wait_until_killed();
  write_text(home() / ".gemini" / "oauth_creds.json", recorded_file(call, "browser.oauth_creds.json"));
  write_text(home() / ".gemini" / "google_accounts.json", recorded_file(call, "browser.google_accounts.json"));
  end("", "Authentication succeeded\n", 0);
}

}  // namespace

// The players do not return, so the tests need no else, and the last line is reached only by an
// unknown tool name, with exit 98. An "npm" entry decides before the tool's name is looked at. A
// step without one must hold "sign_in", because indexing a const JSON object does not create a
// missing key.
void play_setup(const Call& call, const json& step) {
  if (step.contains("npm")) play_npm(call, step["npm"]);
  const json& sign_in = step["sign_in"];
  if (call.tool == "claude") play_claude(call, sign_in);
  if (call.tool == "codex") play_codex(call, sign_in);
  if (call.tool == "gemini") play_gemini(call, sign_in);
  end("", "fake_tool: no sign-in for " + call.tool + "\n", 98);
}

}  // namespace fake_tool
