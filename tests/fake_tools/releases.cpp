#include "releases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fake_tool {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string line(const json& v) { return compact(v) + "\n"; }

bool current(const Call& call) { return call.release == "current"; }

bool has_arg(const Call& call, const std::string& a) {
  return std::find(call.args.begin(), call.args.end(), a) != call.args.end();
}

// The argument after `flag`, when there is one.
std::optional<std::string> value_after(const Call& call, std::initializer_list<const char*> flags) {
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
    for (const char* flag : flags)
      if (call.args[i] == flag) return call.args[i + 1];
  return std::nullopt;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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

bool inside_git_repository(const std::string& cwd) {
  std::error_code ec;
  for (fs::path dir = cwd; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    if (dir == dir.root_path()) break;
  }
  return false;
}

std::string red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m\n"; }

Output refuse(std::string err, int code) { return Output{"", std::move(err), code}; }

std::optional<Output> codex_refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  if (call.args.empty() || call.args[0] != "exec") return std::nullopt;
  if (!has_arg(call, "--skip-git-repo-check") && !inside_git_repository(call.cwd)) {
    return refuse("Not inside a trusted directory and --skip-git-repo-check was not specified.\n", 1);
  }
  if (value_after(call, {"--"}) == "-" && stdin_text.value_or("").empty()) {
    return refuse("No prompt provided via stdin.\n", 1);
  }
  return std::nullopt;
}

// How a current Gemini decides on a sandbox: the flag stands for GEMINI_SANDBOX=true and
// overrides the variable; "1"/"true" need docker or podman, a command name needs itself.
std::optional<Output> gemini_sandbox_refusal(const Call& call) {
  std::string wanted = lower_trimmed(env_or_empty("GEMINI_SANDBOX"));
  if (has_arg(call, "--sandbox") || has_arg(call, "-s")) wanted = "true";
  if (wanted.empty() || wanted == "0" || wanted == "false") return std::nullopt;
  if (wanted == "1" || wanted == "true") {
    if (on_path("docker") || on_path("podman")) return std::nullopt;
    return refuse(red("GEMINI_SANDBOX is true but failed to determine command for sandbox; install docker or podman "
                      "or specify command in GEMINI_SANDBOX"),
                  44);
  }
  if (on_path(wanted)) return std::nullopt;
  return refuse(red("Missing sandbox command '" + wanted + "' (from GEMINI_SANDBOX)"), 44);
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "--resume" takes "latest", a position in the list or a stored session's id.
std::optional<Output> gemini_resume_refusal(const Call& call) {
  const auto wanted = value_after(call, {"--resume", "-r"});
  if (!wanted || !call.sessions || *wanted == "latest") return std::nullopt;
  const auto& known = *call.sessions;
  if (known.empty()) return refuse("Error resuming session: No previous sessions found for this project.\n", 42);
  if (all_digits(*wanted) && std::stoul(*wanted) >= 1 && std::stoul(*wanted) <= known.size()) return std::nullopt;
  if (std::find(known.begin(), known.end(), *wanted) != known.end()) return std::nullopt;
  return refuse("Error resuming session: Invalid session identifier \"" + *wanted + "\".\n  Searched for sessions in " +
                    call.cwd + "/.gemini/tmp/workspace/chats.\n  Use --list-sessions to see available sessions, then "
                    "use --resume {number}, --resume {uuid}, or --resume latest.\n",
                42);
}

std::optional<Output> gemini_refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  if (auto sandbox = gemini_sandbox_refusal(call)) return sandbox;
  if (auto resume = gemini_resume_refusal(call)) return resume;
  const auto prompt = value_after(call, {"-p", "--prompt"});
  if (!prompt) return std::nullopt;
  const std::string trust = env_or_empty("GEMINI_CLI_TRUST_WORKSPACE");
  const bool untrusted_by_env = trust == "false" || env_or_empty("GEMINI_RESTRICTED_MODE") == "true";
  if (untrusted_by_env || (trust != "true" && !has_arg(call, "--skip-trust"))) {
    return refuse(red("Gemini CLI is not running in a trusted directory. To proceed, either use `--skip-trust`, set "
                      "the `GEMINI_CLI_TRUST_WORKSPACE=true` environment variable, or trust this directory in "
                      "interactive mode. For more details, see "
                      "https://geminicli.com/docs/cli/trusted-folders/#headless-and-automated-environments"),
                  55);
  }
  if (prompt->empty() && stdin_text.value_or("").empty()) {
    return refuse("No input provided via stdin. Input can be provided by piping data into gemini or using the "
                  "--prompt option.\n",
                  42);
  }
  return std::nullopt;
}

json claude_result(const std::string& text, const std::optional<std::string>& session, bool is_error) {
  json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", text}};
  if (session) result["session_id"] = *session;
  return result;
}

std::optional<std::string> text_of(const json& step, const char* key) {
  if (step.contains(key) && step[key].is_string()) return step[key].get<std::string>();
  return std::nullopt;
}

// Claude's stream-json lines: the init line, one assistant line, the result line.
std::string claude_stream(const std::string& text, const std::optional<std::string>& session,
                          const std::optional<std::string>& model, bool is_error) {
  json init = {{"type", "system"}, {"subtype", "init"}};
  json message = {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  json assistant = {{"type", "assistant"}};
  if (session) init["session_id"] = *session;
  if (model) init["model"] = *model;
  message["model"] = is_error ? std::string("<synthetic>") : model.value_or("claude-opus");
  assistant["message"] = message;
  if (session) assistant["session_id"] = *session;
  if (is_error) assistant["error"] = "authentication_failed";
  return line(init) + line(assistant) + line(claude_result(text, session, is_error));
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
  std::vector<std::string> pieces;
  if (step.contains("pieces") && step["pieces"].is_array()) {
    for (const auto& piece : step["pieces"]) pieces.push_back(piece.get<std::string>());
    return pieces;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + 16);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Claude Code 2.1.349's stream-json lines with --include-partial-messages, as it prints them
// for a one-block answer (members that nothing reads cut): the init and status lines, the
// message's events with the text in deltas, the whole assistant line after the last delta and
// before content_block_stop, the closing events, the result line.
std::string claude_partial_stream(const std::vector<std::string>& pieces, const std::optional<std::string>& session,
                                  const std::optional<std::string>& model) {
  const std::string model_name = model.value_or("claude-opus");
  std::string text;
  for (const auto& piece : pieces) text += piece;
  const auto with_session = [&](json value) {
    if (session) value["session_id"] = *session;
    return value;
  };
  const auto event = [&](json body) {
    json value = {{"type", "stream_event"}, {"event", std::move(body)}, {"parent_tool_use_id", nullptr}};
    if (session) value["session_id"] = *session;
    return line(value);
  };
  json init = with_session({{"type", "system"}, {"subtype", "init"}, {"model", model_name}});
  std::string out = line(init) + line(with_session({{"type", "system"}, {"subtype", "status"}, {"status", "requesting"}}));
  out += event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"}, {"model", model_name},
                  {"content", json::array()}, {"stop_reason", nullptr}}}});
  out += event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& piece : pieces) {
    out += event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  }
  json message = {{"id", "msg_01"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model_name},
                  {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  out += line(with_session({{"type", "assistant"}, {"message", message}, {"parent_tool_use_id", nullptr}}));
  out += event({{"type", "content_block_stop"}, {"index", 0}});
  out += event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}}});
  out += event({{"type", "message_stop"}});
  return out + line(claude_result(text, session, false));
}

Output claude_answer(const Call& call, const json& step) {
  const std::string text = text_of(step, "answer").value_or("");
  const auto session = text_of(step, "session_id");
  if (claude_single_document(call)) return Output{line(claude_result(text, session, false)), "", std::nullopt};
  if (claude_partial_messages(call)) {
    return Output{claude_partial_stream(claude_pieces(step, text), session, text_of(step, "model")), "", std::nullopt};
  }
  return Output{claude_stream(text, session, text_of(step, "model"), false), "", std::nullopt};
}

Output codex_answer(const Call& call, const json& step) {
  const std::string text = text_of(step, "answer").value_or("");
  const auto session = text_of(step, "session_id");
  Output out;
  if (!current(call)) {
    if (session) out.out += line({{"thread_id", *session}});
    out.out += line({{"content", text}});
    return out;
  }
  if (session) out.out += line({{"type", "thread.started"}, {"thread_id", *session}});
  out.out += line({{"type", "turn.started"}});
  out.out += line({{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", text}}}});
  out.out += line({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
  return out;
}

Output gemini_answer(const json& step) {
  json document = {{"response", text_of(step, "answer").value_or("")}};
  if (auto session = text_of(step, "session_id")) document["session_id"] = *session;
  if (auto model = text_of(step, "model")) document["stats"] = {{"models", {{*model, {{"tokens", {{"candidates", 5}}}}}}}};
  return Output{document.dump(2, ' ', false, json::error_handler_t::replace) + "\n", "", std::nullopt};
}

}  // namespace

std::optional<Output> refusal(const Call& call, const std::optional<std::string>& stdin_text) {
  if (!current(call)) return std::nullopt;
  if (call.tool == "codex") return codex_refusal(call, stdin_text);
  if (call.tool == "gemini") return gemini_refusal(call, stdin_text);
  return std::nullopt;
}

namespace {

// Codex CLI 0.177.3's sign-in file after "codex login --with-api-key" with `key`.
std::string codex_api_key_auth_file(const std::string& key) {
  return "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": " + compact(json(key)) + "\n}";
}

}  // namespace

std::optional<Output> headless_sign_in(const Call& call, const std::optional<std::string>& stdin_text) {
  if (!current(call) || call.tool != "codex") return std::nullopt;
  if (call.args != std::vector<std::string>{"login", "--with-api-key"}) return std::nullopt;
  std::string key = stdin_text.value_or("");
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  key.erase(key.begin(), std::find_if(key.begin(), key.end(), not_space));
  key.erase(std::find_if(key.rbegin(), key.rend(), not_space).base(), key.end());
  if (key.empty()) return Output{"", "Reading API key from stdin...\nNo API key provided via stdin.\n", 1};
  const fs::path dir = fs::path(env_or_empty("HOME")) / ".codex";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "auth.json";
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << codex_api_key_auth_file(key);
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return Output{"", "Reading API key from stdin...\nAPI key saved. Authentication is checked when you send a request.\n", 0};
}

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
  if (call.tool == "gemini") return gemini_answer(step);
  return Output{text_of(step, "answer").value_or(""), "", std::nullopt};
}

Output session_list(const Call& call) {
  const std::vector<std::string> none;
  const auto& ids = call.sessions ? *call.sessions : none;
  if (ids.empty()) return Output{"No previous sessions found for this project.", "", std::nullopt};
  Output out{"\nAvailable sessions for this project (" + std::to_string(ids.size()) + "):\n", "", std::nullopt};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.out += "  " + std::to_string(i + 1) + ". Chat about the design (Just now) [" + ids[i] + "]\n";
  }
  return out;
}

Output failure(const Call& call, const json& step) {
  const std::string reason = text_of(step, "fail").value_or("");
  const int code = step.contains("exit") && step["exit"].is_number_integer() ? step["exit"].get<int>() : 1;
  const auto session = text_of(step, "session_id");
  if (!current(call)) return Output{"", reason, code};
  if (call.tool == "claude") {
    if (claude_single_document(call)) return Output{line(claude_result(reason, session, true)), "", code};
    return Output{claude_stream(reason, session, std::nullopt, true), "", code};
  }
  if (call.tool == "codex") {
    Output out{"", "", code};
    if (session) out.out += line({{"type", "thread.started"}, {"thread_id", *session}});
    out.out += line({{"type", "turn.started"}});
    out.out += line({{"type", "error"}, {"message", reason}});
    out.out += line({{"type", "turn.failed"}, {"error", {{"message", reason}}}});
    return out;
  }
  if (call.tool == "gemini") {
    json document = {{"error", {{"type", "Error"}, {"message", reason}, {"code", code}}}};
    if (session) document["session_id"] = *session;
    return Output{"", document.dump(2, ' ', false, json::error_handler_t::replace) + "\n", code};
  }
  return Output{"", reason, code};
}

}  // namespace fake_tool
