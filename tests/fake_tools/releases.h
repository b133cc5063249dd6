#pragma once
// What the fake tool says in each tool's own output formats, and how the tools' releases of
// today refuse calls they cannot serve. Two releases per tool:
//   "earlier" (the default): the formats the adapters were first written for, built here;
//   "current": what today's releases print (Claude Code 2.1.351, Codex CLI 0.177.3, Gemini CLI
//              0.72.0), replayed from their recordings under tests/fixtures/tools/ with the
//              step's answer, session and model in the places the release prints them.
// Everything here only builds texts; fake_tool.cpp prints them.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_tool {

// One call as the fake tool sees it.
struct Call {
  std::string tool;     // "claude", "gemini", "codex" or any other name
  std::string release;  // "earlier" or "current"
  std::vector<std::string> args;
  std::string cwd;
  // The scenario's "sessions": the ids of the sessions a current Gemini has stored for its
  // working folder (absent: it takes any id).
  std::optional<std::vector<std::string>> sessions;
};

// What to print, and how to end.
struct Output {
  std::string out;
  std::string err;
  std::optional<int> exit;
};

// Today's release of `tool` ("claude/2.1.351"), whose recordings a current release plays.
std::string todays_release(const std::string& tool);
// What today's release of the call's tool printed on `road` ("acp.jsonl"), as recorded.
std::string todays_recording(const Call& call, const std::string& road);

// What today's release of the call's tool printed on one road of its setup, as
// tests/real_tools/setup.sh recorded it (signin/<road>.json under its recordings): standard
// output and error, with this run's home folder, working folder and `key` (and the key as
// Codex shows it, its first 8 and last 5 characters) where the recording masked them, and its
// exit status (none: it was still waiting when it was ended). A missing recording ends the
// fake tool with exit 96.
struct RecordedRun {
  std::string out;
  std::string err;
  std::optional<int> exit;
};
RecordedRun recorded_run(const Call& call, const std::string& road, const std::string& key = "");
// A file the release wrote (or took as its own) on its setup, filled in likewise.
std::string recorded_file(const Call& call, const std::string& name, const std::string& key = "");

// The refusal a current release gives before it does anything, as the real tools print it
// (their recorded texts where setup.sh recorded the road):
//   codex: an "exec" run outside a git repository without "--skip-git-repo-check";
//          a prompt "-" with empty standard input;
//   gemini: a sandbox asked for ("--sandbox"/"-s", or GEMINI_SANDBOX) that finds no command
//          on PATH (exit 44); a prompt run in an untrusted folder (exit 55: neither
//          GEMINI_CLI_TRUST_WORKSPACE=true nor "--skip-trust"); no prompt at all (exit 42);
//          "--resume <id>" with an id that is not among the stored sessions (exit 42).
// `stdin_text` is standard input as read (absent when the rule left it unread).
std::optional<Output> refusal(const Call& call, const std::optional<std::string>& stdin_text);

// What a current release does by itself on its headless sign-in, instead of the rule's steps:
//   codex: "login --with-api-key" stores the key read from standard input (trimmed) in
//          $HOME/.codex/auth.json (mode 0600) as Codex CLI 0.177.3 writes it, and says so on
//          standard error; exit 0 (1 with no key).
std::optional<Output> headless_sign_in(const Call& call, const std::optional<std::string>& stdin_text);

// The prompt the tool would work on, for the call record: Codex's argument after "--" (its
// standard input when that is "-"; piped input after an argument is appended in a <stdin>
// block by a current release), Gemini's "-p" value with standard input before it ("stdin",
// blank line, value; the stdin alone when the value is empty). Absent for other tools and
// calls without a prompt.
std::optional<std::string> effective_prompt(const Call& call, const std::optional<std::string>& stdin_text);

// {"answer": text, "session_id": id, "model": name}: a successful answer in the tool's format
// (Claude's follows "--output-format": one result document for "json", else stream-json
// lines; Gemini's is its pretty-printed JSON document; Codex's are JSON lines, events for a
// current release). "session_id" and "model" are optional: where the step names none, a
// current release's recording loses its session (and, for Gemini and Claude's plain
// stream-json, its model). A current Claude asked for "--include-partial-messages" streams
// the text as "stream_event" deltas before the whole assistant line: the step's "pieces"
// (texts whose concatenation is the answer), else pieces of at most 16 bytes.
Output answer(const Call& call, const nlohmann::json& step);

// {"session_list": true}: what `gemini --list-sessions` prints for the stored sessions (a
// current release's format, cut from its real output).
Output session_list(const Call& call);

// {"fail": reason}: a failed run with that reason where the tool puts it, exit 1 (or the
// step's "exit"): earlier releases write it to standard error; a current Claude writes its
// recorded failed run (its result line with "is_error") on standard output and nothing on
// standard error, a current Codex its recorded "error" and "turn.failed" events (both without
// the retries the recordings went through), a current Gemini its JSON error document on
// standard error.
Output failure(const Call& call, const nlohmann::json& step);

}  // namespace fake_tool
