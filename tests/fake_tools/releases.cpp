/*
 * Turns a call and a scenario step into the text a fake tool prints and the code it exits with.
 * Calls marked "current" are answered by loading a recorded run, parsing it and swapping in the
 * step's values; the others get short documents built here. The caller asks for a refusal first,
 * then for a headless sign-in, and then plays the rule's steps through the answer, failure and
 * session list functions. An Output with an exit code ends the program when it is played, while
 * one without lets later steps run. Apart from the files and environment variables it reads, the
 * lasting effect is the auth.json a sign-in writes.
 */
#include "releases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fake_tool {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The replace handler turns bytes that are not UTF-8 into U+FFFD; the default handler would throw
// on them and end the fake tool in the middle of a step.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string line(const json& v) { return compact(v) + "\n"; }

bool current(const Call& call) { return call.release == "current"; }

// An unset variable and one set to nothing look the same to the callers, which all treat both as
// "not configured".
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --- Today's releases, as recorded ----------------------------------------------------------
// A current release prints what today's release printed on the same road, as run.sh recorded
// it under tests/fixtures/tools/<tool>/<release>/, with the step's answer, session and model
// put where the release prints them. Members keep the release's order.

using ordered = nlohmann::ordered_json;

// Each value is a folder below the fixtures root. When one is changed, every road name used for
// that tool in this program must exist in the new folder, or the call ends with exit code 96.
const char* const kClaudeToday = "claude/2.1.351";
const char* const kCodexToday = "codex/0.177.3";
const char* const kGeminiToday = "gemini/0.72.0";

// Returns the file's bytes untouched. A missing recording ends the whole process at once instead
// of returning an error, so callers need no check and a test sees a distinct exit code rather than
// an empty answer.
std::string recording(const std::string& release, const std::string& road) {
  const std::string path = std::string(ONDREL_TOOL_FIXTURES) + "/" + release + "/" + road;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string why = "fake_tool: no recording at " + path + "\n";
    (void)!::write(2, why.data(), why.size());
    std::_Exit(96);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses a recording with one JSON document per line and skips empty lines. The ordered type keeps
// the members in their recorded order, where plain json would sort them by name. A line that is
// not JSON throws.
std::vector<ordered> recorded_lines(const std::string& release, const std::string& road) {
  std::vector<ordered> lines;
  std::istringstream text(recording(release, road));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(ordered::parse(line));
  }
  return lines;
}

// Replaces the masks in a recorded text with this call's values. A key longer than 13 characters
// is shown as its first 8, "***" and its last 5, so "abcdefghijklmnop" becomes "abcdefgh***lmnop";
// a shorter one is shown as "***" alone, since those two ends would cover all of it.
std::string filled_in(std::string text, const Call& call, const std::string& key) {
  const auto put = [&](const std::string& mask, const std::string& value) {
    // The search resumes behind the inserted value, so a value that itself contains the mask is
    // not replaced again and the loop ends.
    for (std::size_t at = text.find(mask); at != std::string::npos; at = text.find(mask, at + value.size())) {
      text.replace(at, mask.size(), value);
    }
  };
  const std::string shown = key.size() > 13 ? key.substr(0, 8) + "***" + key.substr(key.size() - 5) : "***";
  put("{shown key}", shown);
  put("{key}", key);
  put("$WORK/not-a-repository", call.cwd);
  put("$HOME", env_or_empty("HOME"));
  return text;
}

std::string ordered_line(const ordered& v) { return v.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n"; }

bool is(const ordered& v, const char* type, const char* subtype = nullptr) {
  return v.value("type", "") == type && (!subtype || v.value("subtype", "") == subtype);
}

// The session the step names where the release printed one; none: the member goes.
void put_session(ordered& v, const std::optional<std::string>& session) {
  // A line on which the release printed no session stays without one, even when the step names a
  // session.
  if (!v.is_object() || !v.contains("session_id")) return;
  if (session) {
    v["session_id"] = *session;
  } else {
    v.erase("session_id");
  }
}

bool has_arg(const Call& call, const std::string& a) {
  return std::find(call.args.begin(), call.args.end(), a) != call.args.end();
}

// The argument after `flag`, when there is one.
std::optional<std::string> value_after(const Call& call, std::initializer_list<const char*> flags) {
  // The earliest argument that equals one of the flags wins, whatever the order of the flags: "-r
  // 2 --resume latest" gives "2". A flag in last place has no value and is passed over, and the
  // value is taken as it is even if it starts with a dash.
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
    for (const char* flag : flags)
      if (call.args[i] == flag) return call.args[i + 1];
  return std::nullopt;
}

// The casts to unsigned char matter, because isspace and tolower are undefined for negative
// values, which bytes above 127 are where char is signed.
std::string lower_trimmed(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An executable regular file `name` in an absolute entry of this process's PATH.
bool on_path(const std::string& name) {
  const std::string path = env_or_empty("PATH");
  std::size_t start = 0;
  // The last entry has no colon behind it, so colon is set to the end and start then moves one
  // past it, which ends the loop. An empty PATH takes one pass with an empty entry and finds
  // nothing.
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string entry = path.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty() || entry[0] != '/') continue;
    const std::string candidate = entry + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Walks from the folder up to the root and accepts a ".git" of any kind, so a worktree's ".git"
// file counts like a folder. An empty cwd gives false without a look at the disk, and a path that
// can't be examined counts as having none.
bool inside_git_repository(const std::string& cwd) {
  std::error_code ec;
  for (fs::path dir = cwd; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    // The parent of the root is the root itself, so without this stop the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return false;
}

// Wraps the text in the terminal codes for red and for reset; the line feed comes after the reset.
std::string red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m\n"; }

Output refuse(std::string err, int code) { return Output{"", std::move(err), code}; }

// Always sets an exit code, 1 when the recording has none, so playing the result ends the program
// before any step of the rule.
Output refuse_as(const RecordedRun& run) { return Output{run.out, run.err, run.exit.value_or(1)}; }

// Codex reads piped input after a prompt argument first, and says so.
const char* const kCodexReadsInput = "Reading additional input from stdin...\n";

std::optional<Output> codex_refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  // Only "exec" as the very first argument is checked; other commands go on to their rule.
  if (call.args.empty() || call.args[0] != "exec") return std::nullopt;
  // The repository check comes before the prompt check, so a call that fails both gets the
  // repository error.
  if (!has_arg(call, "--skip-git-repo-check") && !inside_git_repository(call.cwd)) {
    RecordedRun run = recorded_run(call, "outside-a-repository.exec-experimental-json-hi");
    // The recorded error output can open with the notice about piped input. It is cut off when
    // this call had no input, and input that was never read counts as none.
    if (stdin_text.value_or("").empty() && run.err.starts_with(kCodexReadsInput)) {
      run.err.erase(0, std::string(kCodexReadsInput).size());
    }
    return refuse_as(run);
  }
  // A prompt of "-" stands for standard input, so it is refused only when nothing came in there. A
  // call with no "--" at all passes this check.
  if (value_after(call, {"--"}) == "-" && stdin_text.value_or("").empty()) {
    return refuse_as(recorded_run(call, "no-prompt.exec-experimental-json-skip-git-repo-check"));
  }
  return std::nullopt;
}

// How a current Gemini decides on a sandbox: the flag stands for GEMINI_SANDBOX=true and
// overrides the variable; "1"/"true" need docker or podman, a command name needs itself.
std::optional<Output> gemini_sandbox_refusal(const Call& call) {
  std::string wanted = lower_trimmed(env_or_empty("GEMINI_SANDBOX"));
  // The flag is applied after the variable was read, so it wins even over GEMINI_SANDBOX=0. The
  // value was trimmed and lowered before, which makes " TRUE " the same as "true".
  if (has_arg(call, "--sandbox") || has_arg(call, "-s")) wanted = "true";
  if (wanted.empty() || wanted == "0" || wanted == "false") return std::nullopt;
  if (wanted == "1" || wanted == "true") {
    if (on_path("docker") || on_path("podman")) return std::nullopt;
    return refuse_as(recorded_run(call, "sandbox-without-a-command.p-hi-o-json-skip-trust-sandbox"));
  }
  if (on_path(wanted)) return std::nullopt;
  return refuse(red("Missing sandbox command '" + wanted + "' (from GEMINI_SANDBOX)"), 44);
}

// Empty text must be ruled out, since all_of holds for an empty range and stoul throws when it
// finds no digits. Checking every character also keeps "2x" from being read as 2.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "--resume" takes "latest", a position in the list or a stored session's id.
std::optional<Output> gemini_resume_refusal(const Call& call) {
  const auto wanted = value_after(call, {"--resume", "-r"});
  // A scenario without a "sessions" list accepts any id, while an empty list knows none and
  // refuses every value but "latest".
  if (!wanted || !call.sessions || *wanted == "latest") return std::nullopt;
  const auto& known = *call.sessions;
  if (known.empty()) return refuse_as(recorded_run(call, "unknown-session.resume-no-such-session-p-hi-o-json-skip-trust"));
  // Positions count from 1, as the session list prints them. With three sessions "1" to "3" pass,
  // while "0" and "4" go on to the search by id and are refused unless a session has that very id.
  if (all_digits(*wanted) && std::stoul(*wanted) >= 1 && std::stoul(*wanted) <= known.size()) return std::nullopt;
  if (std::find(known.begin(), known.end(), *wanted) != known.end()) return std::nullopt;
  return refuse("Error resuming session: Invalid session identifier \"" + *wanted + "\".\n  Searched for sessions in " +
                    call.cwd + "/.gemini/tmp/workspace/chats.\n  Use --list-sessions to see available sessions, then "
                    "use --resume {number}, --resume {uuid}, or --resume latest.\n",
                42);
}

// The order decides which error a call with several faults gets: sandbox, resume, trust, then the
// missing prompt. Calls without a prompt flag, such as one that lists the sessions, leave before
// the trust check.
std::optional<Output> gemini_refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  if (auto sandbox = gemini_sandbox_refusal(call)) return sandbox;
  if (auto resume = gemini_resume_refusal(call)) return resume;
  const auto prompt = value_after(call, {"-p", "--prompt"});
  if (!prompt) return std::nullopt;
  const std::string trust = env_or_empty("GEMINI_CLI_TRUST_WORKSPACE");
  // These two settings win over everything that grants trust: GEMINI_RESTRICTED_MODE=true refuses
  // even with GEMINI_CLI_TRUST_WORKSPACE=true, and a trust variable of "false" refuses even with
  // "--skip-trust".
  const bool untrusted_by_env = trust == "false" || env_or_empty("GEMINI_RESTRICTED_MODE") == "true";
  if (untrusted_by_env || (trust != "true" && !has_arg(call, "--skip-trust"))) {
    return refuse_as(recorded_run(call, "untrusted-folder.p-hi-o-json"));
  }
  // An empty prompt is fine as long as standard input holds text, which effective_prompt then
  // takes as the whole prompt.
  if (prompt->empty() && stdin_text.value_or("").empty()) return refuse_as(recorded_run(call, "no-prompt.p-o-json-skip-trust"));
  return std::nullopt;
}

json claude_result(const std::string& text, const std::optional<std::string>& session, bool is_error) {
  json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", text}};
  if (session) result["session_id"] = *session;
  return result;
}

// A member of another type counts as absent, so a step with a number for "model" behaves like one
// that names no model.
std::optional<std::string> text_of(const json& step, const char* key) {
  if (step.contains(key) && step[key].is_string()) return step[key].get<std::string>();
  return std::nullopt;
}

// An earlier release's stream-json lines: the init line, one assistant line, the result line.
std::string claude_stream(const std::string& text, const std::optional<std::string>& session,
                          const std::optional<std::string>& model) {
  json init = {{"type", "system"}, {"subtype", "init"}};
  json message = {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  json assistant = {{"type", "assistant"}};
  if (session) init["session_id"] = *session;
  if (model) init["model"] = *model;
  // The message has a model even when the step names none, while the init line then goes without.
  message["model"] = model.value_or("claude-opus");
  assistant["message"] = message;
  if (session) assistant["session_id"] = *session;
  return line(init) + line(assistant) + line(claude_result(text, session, false));
}

bool claude_single_document(const Call& call) { return value_after(call, {"--output-format"}) == "json"; }

// A current release asked for partial messages on stream-json output.
bool claude_partial_messages(const Call& call) {
  return current(call) && has_arg(call, "--include-partial-messages") &&
         value_after(call, {"--output-format"}) == "stream-json";
}

// The answer as the model's text deltas come: the step's "pieces" (their concatenation is the
// answer), else the answer cut into pieces of at most 16 bytes at character boundaries.
std::vector<std::string> claude_pieces(const json& step, const std::string& text) {
  // The pieces are used as given and are not compared with the answer. A scenario has to keep the
  // two equal, or the deltas and the final result will disagree.
  std::vector<std::string> pieces;
  if (step.contains("pieces") && step["pieces"].is_array()) {
    for (const auto& piece : step["pieces"]) pieces.push_back(piece.get<std::string>());
    return pieces;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // A cut inside a UTF-8 character moves back to that character's first byte. If a two-byte
    // character fills bytes 15 and 16, the end goes from 16 to 15, and the next piece starts with
    // the whole character.
    std::size_t end = std::min(text.size(), start + 16);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Recognizes the stream events that carry answer text by all three nested types, so that events
// around them, such as the start of a message, are passed on as recorded.
bool claude_text_delta(const ordered& v) {
  return is(v, "stream_event") && v.contains("event") && v["event"].value("type", "") == "content_block_delta" &&
         v["event"].contains("delta") && v["event"]["delta"].value("type", "") == "text_delta";
}

// One recorded line of Claude Code's with the step's text, session and model: the init
// line's model (gone when the step names none and `keep_model` is false), the message's
// model and its one text block, the result's text.
void claude_fill(ordered& v, const std::string& text, const std::optional<std::string>& session,
                 const std::optional<std::string>& model, bool keep_model) {
  // Lines of every kind go through here, so each change below is guarded by the line's type, and a
  // line that fits none of them changes at most in its session.
  put_session(v, session);
  if (is(v, "system", "init") && v.contains("model")) {
    if (model) {
      v["model"] = *model;
    } else if (!keep_model) {
      v.erase("model");
    }
  }
  if (is(v, "stream_event") && v["event"].value("type", "") == "message_start" && model) {
    v["event"]["message"]["model"] = *model;
  }
  if (is(v, "assistant") && v.contains("message")) {
    v["message"]["content"] = ordered::array({{{"type", "text"}, {"text", text}}});
    // A message the tool wrote itself is marked "<synthetic>" in place of a model, and keeps that
    // mark whatever model the step names.
    if (model && v["message"].value("model", "") != "<synthetic>") v["message"]["model"] = *model;
  }
  if (is(v, "result")) v["result"] = text;
}

// Claude Code 2.1.351's stream-json lines (with --include-partial-messages: its deltas, one
// per piece, where the recording has its own).
std::string claude_recorded_stream(const Call& call, const json& step, const std::string& text,
                                   const std::optional<std::string>& session, const std::optional<std::string>& model) {
  const bool partial = claude_partial_messages(call);
  const char* road = partial ? "p-output-format-stream-json-include-partial-messages.jsonl" : "p-output-format-stream-json.jsonl";
  std::string out;
  bool deltas_played = false;
  for (ordered v : recorded_lines(kClaudeToday, road)) {
    if (claude_text_delta(v)) {
      // The first recorded delta is the template for all pieces, and the later ones are dropped
      // because they carry the recording's own text. An empty answer has no pieces, so then no
      // delta is printed.
      if (deltas_played) continue;
      deltas_played = true;
      for (const auto& piece : claude_pieces(step, text)) {
        ordered delta = v;
        // Deltas never reach claude_fill, so their session has to be set here.
        put_session(delta, session);
        delta["event"]["delta"]["text"] = piece;
        out += ordered_line(delta);
      }
      continue;
    }
    claude_fill(v, text, session, model, partial);
    out += ordered_line(v);
  }
  return out;
}

// Claude Code 2.1.351's one result document.
std::string claude_recorded_document(const std::string& text, const std::optional<std::string>& session) {
  // The result is the last line of the recording, which therefore must not be empty.
  ordered result = recorded_lines(kClaudeToday, "p-output-format-json.jsonl").back();
  claude_fill(result, text, session, std::nullopt, false);
  return ordered_line(result);
}

// Claude Code 2.1.351's failed run on stream-json (its model's 429 to each attempt), the reason in place of
// its own, without the retries the recording went through first.
// With --output-format json, its result line alone.
std::string claude_recorded_failure(const Call& call, const std::string& reason, const std::optional<std::string>& session) {
  std::vector<ordered> lines = recorded_lines(kClaudeToday, "p-output-format-stream-json-429.jsonl");
  // The result line comes last in the recording, so dropping all the lines before it leaves the
  // single document this format prints.
  if (claude_single_document(call)) lines.erase(lines.begin(), lines.end() - 1);
  std::string out;
  for (ordered& v : lines) {
    if (is(v, "system", "api_retry")) continue;
    // The reason goes into both the assistant's text and the result. Members that mark the run as
    // failed stay as recorded.
    claude_fill(v, reason, session, std::nullopt, false);
    out += ordered_line(v);
  }
  return out;
}

// The release picks the source and the output format picks the shape. No exit code is set on any
// road, so the steps after an answer are still played.
Output claude_answer(const Call& call, const json& step) {
  const std::string text = text_of(step, "answer").value_or("");
  const auto session = text_of(step, "session_id");
  if (!current(call)) {
    if (claude_single_document(call)) return Output{line(claude_result(text, session, false)), "", std::nullopt};
    return Output{claude_stream(text, session, text_of(step, "model")), "", std::nullopt};
  }
  if (claude_single_document(call)) return Output{claude_recorded_document(text, session), "", std::nullopt};
  return Output{claude_recorded_stream(call, step, text, session, text_of(step, "model")), "", std::nullopt};
}

Output codex_answer(const Call& call, const json& step) {
  const std::string text = text_of(step, "answer").value_or("");
  const auto session = text_of(step, "session_id");
  Output out;
  if (!current(call)) {
    // An earlier release gets two plain lines, one for the thread if the step names a session and
    // one for the content.
    if (session) out.out += line({{"thread_id", *session}});
    out.out += line({{"content", text}});
    return out;
  }
  // Codex CLI 0.177.3's events of a turn: its thread (gone when the step names no session),
  // its agent message with the answer.
  for (ordered v : recorded_lines(kCodexToday, "exec-experimental-json.jsonl")) {
    if (is(v, "thread.started")) {
      if (!session) continue;
      v["thread_id"] = *session;
    }
    // Other completed items are printed as recorded; only the agent's message takes the step's
    // answer.
    if (is(v, "item.completed") && v["item"].value("type", "") == "agent_message") v["item"]["text"] = text;
    out.out += ordered_line(v);
  }
  return out;
}

// Codex CLI 0.177.3's events of a failed turn: the error and the failed turn with the reason in
// place of its own, without the reconnections the recording went through first.
std::string codex_recorded_failure(const std::string& reason, const std::optional<std::string>& session) {
  std::string out;
  for (ordered v : recorded_lines(kCodexToday, "exec-resume-experimental-json-429.jsonl")) {
    if (is(v, "thread.started")) {
      if (!session) continue;
      v["thread_id"] = *session;
    }
    if (is(v, "error")) {
      // Only error events are tested for this prefix, so the final error remains and takes the
      // reason in the next line.
      if (v.value("message", "").starts_with("Reconnecting...")) continue;
      v["message"] = reason;
    }
    if (is(v, "turn.failed")) v["error"]["message"] = reason;
    out += ordered_line(v);
  }
  return out;
}

// Missing counts are read as 0, so a model without token statistics can still be compared with the
// others.
std::uint64_t gemini_candidates(const ordered& model_stats) {
  if (!model_stats.contains("tokens") || !model_stats["tokens"].contains("candidates")) return 0;
  return model_stats["tokens"]["candidates"].get<std::uint64_t>();
}

// Gemini CLI 0.72.0's JSON document (-o json): the answer, its session (gone when the step
// names none), and the model that wrote the answer under the step's name; with no model named,
// no statistics.
Output gemini_answer(const Call& call, const json& step) {
  if (!current(call)) {
    json document = {{"response", text_of(step, "answer").value_or("")}};
    if (auto session = text_of(step, "session_id")) document["session_id"] = *session;
    // The statistics exist only to carry the model's name, so a step without a model leaves them
    // out.
    if (auto model = text_of(step, "model")) document["stats"] = {{"models", {{*model, {{"tokens", {{"candidates", 5}}}}}}}};
    return Output{document.dump(2, ' ', false, json::error_handler_t::replace) + "\n", "", std::nullopt};
  }
  ordered document = ordered::parse(recording(kGeminiToday, "p-o-json.jsonl"));
  document["response"] = text_of(step, "answer").value_or("");
  put_session(document, text_of(step, "session_id"));
  const auto model = text_of(step, "model");
  if (!model) {
    document.erase("stats");
  } else {
    // The busiest model of the recording is the one that wrote the answer.
    ordered models = ordered::object();
    std::string busiest;
    std::uint64_t most = 0;
    for (auto it = document["stats"]["models"].begin(); it != document["stats"]["models"].end(); ++it) {
      // On equal counts the later model wins. The test for an empty name lets the first model in
      // whatever its count.
      if (busiest.empty() || gemini_candidates(it.value()) >= most) {
        busiest = it.key();
        most = gemini_candidates(it.value());
      }
    }
    for (auto it = document["stats"]["models"].begin(); it != document["stats"]["models"].end(); ++it) {
      // The object is built anew because a member's name can't be changed in place. The other
      // models keep their order and the renamed one comes last; if the step names one of those
      // others, its entry is overwritten.
      if (it.key() != busiest) models[it.key()] = it.value();
    }
    models[*model] = document["stats"]["models"][busiest];
    document["stats"]["models"] = models;
  }
  return Output{document.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n", "", std::nullopt};
}

}  // namespace

std::string todays_release(const std::string& tool) {
  if (tool == "claude") return kClaudeToday;
  if (tool == "codex") return kCodexToday;
  if (tool == "gemini") return kGeminiToday;
  // A tool without a pinned release is looked up in a fixtures folder of its own name.
  return tool;
}

std::string todays_recording(const Call& call, const std::string& road) {
  return recording(todays_release(call.tool), road);
}

// Reads a run stored as one JSON object with "stdout", "stderr" and "exit", and fills the masks in
// both texts. Missing texts become empty, and a missing exit code stays unset for the caller to
// decide on.
RecordedRun recorded_run(const Call& call, const std::string& road, const std::string& key) {
  const ordered run = ordered::parse(recording(todays_release(call.tool), "signin/" + road + ".json"));
  RecordedRun out{filled_in(run.value("stdout", ""), call, key), filled_in(run.value("stderr", ""), call, key),
                  std::nullopt};
  if (run.contains("exit") && run["exit"].is_number_integer()) out.exit = run["exit"].get<int>();
  return out;
}

std::string recorded_file(const Call& call, const std::string& name, const std::string& key) {
  return filled_in(recording(todays_release(call.tool), "signin/" + name), call, key);
}

// An empty result means the call may go on. Earlier releases and tools other than Codex and Gemini
// are never refused here.
std::optional<Output> refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  if (!current(call)) return std::nullopt;
  if (call.tool == "codex") return codex_refusal(call, stdin_text);
  if (call.tool == "gemini") return gemini_refusal(call, stdin_text);
  return std::nullopt;
}

std::optional<Output> headless_sign_in(const Call& call, const std::optional<std::string>& stdin_text) {
  if (!current(call) || call.tool != "codex") return std::nullopt;
  // The arguments must be exactly these two; with one more, the call is left to the scenario's
  // rule.
  if (call.args != std::vector<std::string>{"login", "--with-api-key"}) return std::nullopt;
  std::string key = stdin_text.value_or("");
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  // The key is piped in and often ends with a line feed, which must not get into the stored file
  // or into the masked key. Input of blanks alone counts as no key.
  key.erase(key.begin(), std::find_if(key.begin(), key.end(), not_space));
  key.erase(std::find_if(key.rbegin(), key.rend(), not_space).base(), key.end());
  if (key.empty()) return refuse_as(recorded_run(call, "no-key.login-with-api-key"));
  const fs::path dir = fs::path(env_or_empty("HOME")) / ".codex";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "auth.json";
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << recorded_file(call, "api-key-login.auth.json", key);
  }
  // The mode is set outright to read and write for the owner, so it depends neither on the umask
  // nor on the mode of a file that was there before.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  // This is the successful road: the recorded exit code is passed on, and because one is always
  // set, the rule's steps are not played after a sign-in.
  return refuse_as(recorded_run(call, "api-key-login.login-with-api-key"));
}

// Joins argument and piped text the way each tool does. With "b" as the argument and "a" piped in,
// a current Codex works on "b" followed by "a" between stdin tags, an earlier one on "b" alone,
// and Gemini of either release on "a", a blank line and "b". No result means that the call has no
// prompt to record.
std::optional<std::string> effective_prompt(const Call& call, const std::optional<std::string>& stdin_text) {
  const std::string input = stdin_text.value_or("");
  if (call.tool == "codex") {
    auto prompt = value_after(call, {"--"});
    if (!prompt) return std::nullopt;
    if (*prompt == "-") return input;
    if (current(call) && !input.empty()) return *prompt + "\n\n<stdin>\n" + input + "\n</stdin>";
    return prompt;
  }
  if (call.tool == "gemini") {
    auto prompt = value_after(call, {"-p", "--prompt"});
    if (!prompt) return std::nullopt;
    if (input.empty()) return prompt;
    return prompt->empty() ? input : input + "\n\n" + *prompt;
  }
  return std::nullopt;
}

Output answer(const Call& call, const json& step) {
  if (call.tool == "claude") return claude_answer(call, step);
  if (call.tool == "codex") return codex_answer(call, step);
  if (call.tool == "gemini") return gemini_answer(call, step);
  // Any other tool prints the bare answer, with no line feed added.
  return Output{text_of(step, "answer").value_or(""), "", std::nullopt};
}

Output session_list(const Call& call) {
  const std::vector<std::string> none;
  const auto& ids = call.sessions ? *call.sessions : none;
  if (ids.empty()) return Output{current(call) ? recorded_run(call, "sessions.list-sessions").out : "No previous sessions found for this project.", "", std::nullopt};
  Output out{"\nAvailable sessions for this project (" + std::to_string(ids.size()) + "):\n", "", std::nullopt};
  // The number printed is the index plus one, which is the position gemini_resume_refusal accepts
  // for "--resume".
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.out += "  " + std::to_string(i + 1) + ". Chat about the design (Just now) [" + ids[i] + "]\n";
  }
  return out;
}

// The reason goes where the tool reports it: standard output for a current Claude or Codex,
// standard error for all others. An exit code is always set, so nothing after a failure is played.
Output failure(const Call& call, const json& step) {
  const std::string reason = text_of(step, "fail").value_or("");
  const int code = step.contains("exit") && step["exit"].is_number_integer() ? step["exit"].get<int>() : 1;
  const auto session = text_of(step, "session_id");
  if (!current(call)) return Output{"", reason, code};
  if (call.tool == "claude") return Output{claude_recorded_failure(call, reason, session), "", code};
  if (call.tool == "codex") return Output{codex_recorded_failure(reason, session), "", code};
  if (call.tool == "gemini") {
    // Gemini CLI 0.72.0's error document of a run that failed (recorded signed out).
    ordered document = ordered::parse(recorded_run(call, "not-signed-in.p-hi-o-json-skip-trust").err);
    put_session(document, session);
    document["error"]["message"] = reason;
    // The document repeats the exit code, so a step with "exit": 42 shows 42 both here and as the
    // status of the process.
    document["error"]["code"] = code;
    return Output{"", document.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n", code};
  }
  return Output{"", reason, code};
}

}  // namespace fake_tool
