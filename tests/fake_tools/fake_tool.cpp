// A stand-in for the AI command-line tools (and, later, node/npm) in tests. One program,
// installed by the tests under the tools' names in a temporary bin folder first on PATH.
// It records every call and then plays what a scenario file tells it to.
//
// Environment:
//   FAKE_TOOL_SCENARIO  path of the scenario file (JSON, format below). Unset or unreadable:
//                       the tool writes "fake_tool: no scenario" to stderr and exits 97.
//   FAKE_TOOL_RECORD    optional path of the record file (overrides the scenario's "record").
//
// Record: one JSON line appended per call, written after standard input was read and before
// any step is played (so a call that then hangs or is killed is still recorded):
//   {"tool": "claude", "args": [argv[1]...], "stdin": "...", "cwd": "...",
//    "env": {"NAME": "value", ...}, "pid": 1234, "pgid": 1234, "pdeathsig": 9}
// ("pdeathsig": the signal it gets when its parent ends, 0 for none).
// Bytes that are not UTF-8 are replaced by U+FFFD in the record. Two more members tell what
// the tool was handed besides its arguments:
//   "stdin_id": "<dev>:<ino>" of the standard input it got ("closed" when there is none), to
//               compare with the caller's own stream or /dev/null;
//   "arg_files": {"/path": size, ...} the regular files that existed when it started and that
//               an argument names: the whole argument as an absolute path, or a word
//               "@/absolute/path" inside it (how Gemini is pointed at images).
//
// Scenario file:
//   {
//     "record": "/path/calls.jsonl",          optional
//     "sessions": ["id", ...],                 optional: the sessions a current Gemini knows
//     "rules": [ rule, ... ]                    the first rule that matches this call is played
//   }
// A rule matches when every condition it has holds (a rule without conditions matches all):
//   "tool": "claude"                the name the program was called by (basename of argv[0])
//   "args": ["-p", ...]             the arguments are exactly these
//   "args_prefix": ["auth", ...]    the arguments start with these
//   "args_contain": ["--resume"]    each of these is one of the arguments
//   "args_lack": ["--resume"]       none of these is one of the arguments
//   "call": 2                       this is the tool's n-th call (1-based), counted from the
//                                   record file's earlier lines of the same tool
//   "stdin_contains": "text"        standard input holds this text (testing it reads standard
//                                   input to its end first, whatever the rule's "stdin" says)
// and then says:
//   "stdin": "read" | "ignore" | "close"
//                                   "read" (default): read standard input to its end first;
//                                   "ignore": leave it unread (use it for calls whose stdin is
//                                   inherited, such as status probes, or the tool would wait on
//                                   the test's own stdin); "close": close it at once, so a
//                                   writer gets a broken pipe
//   "steps": [ step, ... ]          played in order; after the last step the tool exits 0
// No rule matching: "fake_tool: no rule for this call" on stderr, exit 98.
//
// Steps (one action each; every step may also carry "repeat": N and "interval_ms": M, which
// plays the action N times with M ms of sleep between the repetitions):
//   {"stdout": "text"}              write text to standard output (no line feed added)
//   {"stderr": "text"}              write text to standard error
//   {"stdout_hex": "ff fe 41"}      write raw bytes (hex pairs, blanks ignored)
//   {"stderr_hex": "..."}
//   {"line": <JSON value>}          write the value as compact JSON plus "\n" to standard
//                                   output. Inside it, an object {"$repeat": "ab", "count": 3}
//                                   stands for the string "ababab" (answers of chosen sizes)
//   {"sleep_ms": 200}               sleep
//   {"close_stdout": true}          close standard output and standard error, keep running
//   {"spawn_sleeper_ms": 30000, "pid_file": "/path"}
//                                   fork a grandchild that keeps the inherited pipes open and
//                                   sleeps; its pid is written to pid_file when given; with
//                                   "own_session": true it leaves the group for a session of
//                                   its own and ignores SIGTERM
//   {"write_file": "/path", "content": "text"}   create or replace a file
//   {"kill_self": 9}                raise that signal
//   {"exit": 3}                     exit at once with that code
//   {"answer": "text", "session_id": "s", "model": "m"}
//                                   a successful answer in the tool's own format (releases.h);
//                                   "session_id" and "model" are optional; "pieces": [...]
//                                   gives a current Claude's partial-message deltas
//   {"session_list": true}          Gemini's session list of the scenario's "sessions"
//   {"acp": {...}}                  Gemini's ACP mode until standard input ends (acp.h); give
//                                   its rule "stdin": "ignore"
//   {"npm": {...}}, {"sign_in": {...}}
//                                   npm's global install, the tools' sign-in and status
//                                   commands as today's releases play them (setup_tools.h)
//   {"fail": "reason"}              a failed run with that reason where the tool puts it, then
//                                   exit 1 (or the step's "exit")
//   {"replay": "/path"}             write that file to standard output as it is: what a real
//                                   release printed on one road (tests/fixtures/tools/, recorded
//                                   by tests/real_tools/run.sh)
//
// Releases: each tool speaks the formats of its "earlier" releases (the default) or of its
// "current" ones, chosen per tool by the scenario's "release": {"codex": "current", ...} or
// per rule by "release": "current". A current release refuses, like the real tool, the calls
// it cannot serve (releases.h: Codex outside a git repository without
// "--skip-git-repo-check", Gemini's sandbox with no sandbox command, an untrusted folder);
// the refusal is played instead of the rule's steps, after the call was recorded. So is a
// current release's own headless sign-in (releases.h: Codex's "login --with-api-key"). The record
// then also holds "release", and, for Codex and Gemini, "prompt": the prompt the tool works on,
// whether it came as an argument or on standard input (releases.h, effective_prompt).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp.h"
#include "releases.h"
#include "setup_tools.h"

extern char** environ;

namespace {

using nlohmann::json;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone; a real tool would die of SIGPIPE or give up
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_stdin() {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

json expand_templates(const json& v) {
  if (v.is_object()) {
    if (v.contains("$repeat") && v["$repeat"].is_string()) {
      const std::string unit = v["$repeat"].get<std::string>();
      const std::size_t count = v.value("count", std::size_t{1});
      std::string s;
      s.reserve(unit.size() * count);
      for (std::size_t i = 0; i < count; ++i) s += unit;
      return s;
    }
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = expand_templates(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(expand_templates(e));
    return out;
  }
  return v;
}

bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

int earlier_calls(const std::string& record_path, const std::string& tool) {
  // Shared lock: another call may be appending its record (append_record) right now.
  const int fd = ::open(record_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_SH);
  auto text = read_whole_file(record_path);
  ::close(fd);
  if (!text) return 0;
  int n = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    json rec = json::parse(line, nullptr, false);
    if (rec.is_object() && rec.value("tool", "") == tool) ++n;
  }
  return n;
}

// Standard input, read to its end the first time a rule asks about it.
struct Input {
  std::optional<std::string> text;
  const std::string& get() {
    if (!text) text = read_stdin();
    return *text;
  }
};

bool rule_matches(const json& rule, const std::string& tool, const std::vector<std::string>& args,
                  const std::string& record_path, Input& input) {
  if (rule.contains("tool") && rule["tool"] != tool) return false;
  if (rule.contains("args") && strings_of(rule["args"]) != args) return false;
  if (rule.contains("args_prefix")) {
    auto prefix = strings_of(rule["args_prefix"]);
    if (prefix.size() > args.size() || !std::equal(prefix.begin(), prefix.end(), args.begin())) return false;
  }
  for (const auto& a : strings_of(rule.value("args_contain", json::array())))
    if (!has_arg(args, a)) return false;
  for (const auto& a : strings_of(rule.value("args_lack", json::array())))
    if (has_arg(args, a)) return false;
  if (rule.contains("call")) {
    if (record_path.empty()) return false;
    if (earlier_calls(record_path, tool) + 1 != rule["call"].get<int>()) return false;
  }
  if (rule.contains("stdin_contains") &&
      input.get().find(rule["stdin_contains"].get<std::string>()) == std::string::npos) {
    return false;
  }
  return true;
}

void append_record(const std::string& path, const json& record) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  write_all(fd, dump(record) + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::string stdin_id() {
  struct stat st;
  if (::fstat(0, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void note_file(json& files, const std::string& path) {
  struct stat st;
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  files[path] = static_cast<long long>(st.st_size);
}

json arg_files(const std::vector<std::string>& args) {
  json files = json::object();
  for (const auto& arg : args) {
    note_file(files, arg);
    std::size_t at = arg.find('@');
    while (at != std::string::npos) {
      if (at == 0 || arg[at - 1] == ' ' || arg[at - 1] == '\n') {
        std::size_t end = arg.find_first_of(" \n", at);
        note_file(files, arg.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
      }
      at = arg.find('@', at + 1);
    }
  }
  return files;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void spawn_sleeper(long ms, const std::string& pid_file, bool own_session) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) {
      ::setsid();
      ::signal(SIGTERM, SIG_IGN);
    }
    sleep_ms(ms);
    std::_Exit(0);
  }
  if (pid > 0 && !pid_file.empty()) {
    std::ofstream(pid_file) << pid;
  }
}

void play_output(const fake_tool::Output& output) {
  write_all(1, output.out);
  write_all(2, output.err);
  if (output.exit) std::_Exit(*output.exit);
}

// Plays one step once; an "exit", a "fail" or a fatal "kill_self" ends the program here.
void play_once(const json& step, const fake_tool::Call& call) {
  if (step.contains("answer")) play_output(fake_tool::answer(call, step));
  if (step.contains("fail")) play_output(fake_tool::failure(call, step));
  if (step.value("session_list", false)) play_output(fake_tool::session_list(call));
  if (step.contains("acp")) fake_tool::play_acp(call, step["acp"]);
  if (step.contains("npm") || step.contains("sign_in")) fake_tool::play_setup(call, step);
  if (step.contains("replay")) {
    const auto recorded = read_whole_file(step["replay"].get<std::string>());
    if (!recorded) {
      write_all(2, "fake_tool: no recording at " + step["replay"].get<std::string>() + "\n");
      std::_Exit(96);
    }
    write_all(1, *recorded);
  }
  if (step.contains("stdout")) write_all(1, step["stdout"].get<std::string>());
  if (step.contains("stderr")) write_all(2, step["stderr"].get<std::string>());
  if (step.contains("stdout_hex")) write_all(1, from_hex(step["stdout_hex"].get<std::string>()));
  if (step.contains("stderr_hex")) write_all(2, from_hex(step["stderr_hex"].get<std::string>()));
  if (step.contains("line")) write_all(1, dump(expand_templates(step["line"])) + "\n");
  if (step.contains("sleep_ms")) sleep_ms(step["sleep_ms"].get<long>());
  if (step.value("close_stdout", false)) {
    ::close(1);
    ::close(2);
  }
  if (step.contains("spawn_sleeper_ms"))
    spawn_sleeper(step["spawn_sleeper_ms"].get<long>(), step.value("pid_file", std::string()),
                  step.value("own_session", false));
  if (step.contains("write_file")) {
    std::ofstream(step["write_file"].get<std::string>(), std::ios::binary) << step.value("content", std::string());
  }
  if (step.contains("kill_self")) ::raise(step["kill_self"].get<int>());
  if (step.contains("exit")) std::_Exit(step["exit"].get<int>());
}

std::string release_of(const json& scenario, const json* rule, const std::string& tool) {
  if (rule && rule->contains("release") && (*rule)["release"].is_string()) return (*rule)["release"].get<std::string>();
  if (scenario.contains("release") && scenario["release"].is_object()) {
    const json& releases = scenario["release"];
    if (releases.contains(tool) && releases[tool].is_string()) return releases[tool].get<std::string>();
  }
  return "earlier";
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argv[0];
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool = tool.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string given_stdin = stdin_id();  // before a rule may close it

  const char* scenario_path = std::getenv("FAKE_TOOL_SCENARIO");
  std::optional<std::string> scenario_text;
  if (scenario_path) scenario_text = read_whole_file(scenario_path);
  json scenario = scenario_text ? json::parse(*scenario_text, nullptr, false) : json();
  if (!scenario.is_object()) {
    write_all(2, "fake_tool: no scenario\n");
    return 97;
  }
  std::string record_path = scenario.value("record", std::string());
  if (const char* r = std::getenv("FAKE_TOOL_RECORD")) record_path = r;

  const json* rule = nullptr;
  Input given_input;
  static const json no_rules = json::array();
  const json& rules = scenario.contains("rules") && scenario["rules"].is_array() ? scenario["rules"] : no_rules;
  for (const auto& r : rules) {
    if (rule_matches(r, tool, args, record_path, given_input)) {
      rule = &r;
      break;
    }
  }

  const std::string stdin_mode = rule ? rule->value("stdin", std::string("read")) : std::string("read");
  std::optional<std::string> input;
  if (given_input.text) {
    input = std::move(*given_input.text);
  } else if (stdin_mode == "close") {
    ::close(0);
  } else if (stdin_mode == "read") {
    input = read_stdin();
  }

  fake_tool::Call call{tool, release_of(scenario, rule, tool), args, {}};
  char cwd[4096];
  call.cwd = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  if (scenario.contains("sessions") && scenario["sessions"].is_array()) call.sessions = strings_of(scenario["sessions"]);
  json record = {{"tool", tool},          {"args", args},          {"stdin", input.value_or("")},
                 {"pid", ::getpid()},     {"pgid", ::getpgrp()},   {"stdin_id", given_stdin},
                 {"arg_files", arg_files(args)}, {"release", call.release}, {"cwd", call.cwd}};
  int parent_death_signal = 0;
  ::prctl(PR_GET_PDEATHSIG, &parent_death_signal);
  record["pdeathsig"] = parent_death_signal;
  if (auto prompt = fake_tool::effective_prompt(call, input)) record["prompt"] = *prompt;
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  record["env"] = env;
  append_record(record_path, record);

  if (auto refused = fake_tool::refusal(call, input)) play_output(*refused);
  if (!rule) {
    write_all(2, "fake_tool: no rule for this call\n");
    return 98;
  }
  if (auto signed_in = fake_tool::headless_sign_in(call, input)) play_output(*signed_in);
  for (const auto& step : rule->value("steps", json::array())) {
    const long repeat = step.value("repeat", 1L);
    const long interval = step.value("interval_ms", 0L);
    for (long i = 0; i < repeat; ++i) {
      if (i > 0 && interval > 0) sleep_ms(interval);
      play_once(step, call);
    }
  }
  return 0;
}
