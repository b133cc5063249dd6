#include "cli/setup/login_cli.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/common/discovery.h"
#include "cli/gemini/release.h"
#include "cli/gemini/sign_in.h"
#include "cli/tools.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/select.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// After SIGKILL to its group a sign-in command ends at once; the bound only keeps a process
// stuck in the kernel from holding its flow forever.
constexpr std::chrono::seconds kReapLimit{10};

// The text without the terminal's escape sequences (colours, links, cursor moves): control
// sequences ESC [ ... final byte, and strings ESC ] ... ended by BEL or ESC \.
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[i + 1];
    std::size_t j = i + 2;
    if (kind == '[') {
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    } else if (kind == ']') {
      while (j < text.size() && text[j] != '\a' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) ++j;
      if (j < text.size() && text[j] == '\x1b') ++j;
    } else {
      j = i + 1;  // a two-byte sequence
    }
    i = j;
  }
  return out;
}

// Whether the tool reports itself signed in: a status command, or (Gemini) a file.
struct SignInTest {
  std::optional<fs::path> program;          // the status command, when there is one
  std::vector<std::string> args;
  std::string path_env;
  bool (*signed_in)(const process::ProcessOutput&) = nullptr;
  bool by_credentials = false;              // Gemini: usable Google credentials
};

bool claude_logged_in(const process::ProcessOutput& out) {
  if (!out.status.success()) return false;
  auto value = core::parse_json(core::utf8_lossy(out.stdout_bytes));
  return value && core::is_true(*value, "loggedIn");
}

bool exited_zero(const process::ProcessOutput& out) { return out.status.success(); }

bool gemini_signed_in() { return gemini::has_google_credentials(core::home_base()); }

asio::awaitable<bool> test_once(const SignInTest& test, const SetupConfig& config) {
  if (test.by_credentials) co_return gemini_signed_in();
  process::ProcessOptions options;
  options.program = test.program->string();
  options.args = test.args;
  options.path_env = test.path_env;
  options.stdin_mode = process::Stdio::inherit;
  options.kill_on_drop = false;  // a hanging status command is abandoned, not stopped
  auto out = co_await process::run_process(std::move(options), config.status_limit);
  // A command that cannot start, fails, or hangs only means "not yet".
  co_return out && test.signed_in(*out);
}

// The lines of the sign-in command's output that carry a link, written to the log once each
// as they appear: a tool that cannot open a browser prints the page to open instead, and the
// log is where a user without one finds it.
class LinkNotes {
 public:
  explicit LinkNotes(std::string label) : label_(std::move(label)) {}

  void stdout_bytes(std::string_view bytes) { take(stdout_, bytes, false); }
  // The whole standard error collected so far; only what is new is looked at.
  void stderr_so_far(std::string_view bytes) {
    if (bytes.size() <= stderr_seen_) return;
    take(stderr_, bytes.substr(stderr_seen_), false);
    stderr_seen_ = bytes.size();
  }
  // At the end: the unfinished last lines count too.
  void flush() {
    take(stdout_, {}, true);
    take(stderr_, {}, true);
  }
  // A tool may print its link without a line end and wait: an unfinished line that has not
  // grown since the last look counts as written.
  void look_again() {
    for (auto* stream : {&stdout_, &stderr_}) {
      std::string& last = stream == &stdout_ ? stdout_last_ : stderr_last_;
      if (!stream->empty() && *stream == last) note(*stream);
      last = *stream;
    }
  }

 private:
  void take(std::string& pending, std::string_view bytes, bool at_end) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
      note(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (at_end) {
      note(pending);
      pending.clear();
    }
    // A line without an end is kept only up to a bound.
    if (pending.size() > kLongestLine) pending.erase(0, pending.size() - kLongestLine);
  }

  void note(std::string_view raw) {
    const std::string line(core::trim_unicode_whitespace(core::utf8_lossy(strip_escapes(raw))));
    if (line.find("https://") == std::string::npos && line.find("http://") == std::string::npos) return;
    if (!noted_.insert(line).second) return;
    core::log_info("[login] " + label_ + ": " + core::escape_controls(line));
  }

  static constexpr std::size_t kLongestLine = 64 * 1024;
  std::string label_;
  std::string stdout_, stderr_;
  std::string stdout_last_, stderr_last_;  // the unfinished lines at the last look
  std::size_t stderr_seen_ = 0;
  std::set<std::string> noted_;
};

// How often standard error, which the child layer collects by itself, is looked at for links.
constexpr std::chrono::milliseconds kStderrLook{250};

// Reads the sign-in command's stdout for links until its end, then idles; ends only by being
// cancelled once the flow is over.
asio::awaitable<void> watch_stdout(process::Child* child, LinkNotes* notes) {
  while (child->has_stdout()) {
    auto chunk = co_await child->read_chunk();
    if (!chunk || chunk->empty()) break;
    notes->stdout_bytes(*chunk);
  }
  co_await core::sleep_until(core::Deadline::max());
}

// Looks at the stderr the child layer collects by itself, and at unfinished lines, every
// kStderrLook.
asio::awaitable<void> watch_stderr(const process::Child* child, LinkNotes* notes) {
  while (true) {
    co_await core::sleep_until(core::deadline_after(kStderrLook));
    notes->stderr_so_far(child->stderr_so_far());
    notes->look_again();
  }
}

asio::awaitable<void> watch_output(process::Child* child, LinkNotes* notes) {
  co_await core::first_of(watch_stdout(child, notes), watch_stderr(child, notes));
}

// How the polling ended.
struct PollEnd {
  bool signed_in = false;
  std::optional<process::ExitStatus> exited;  // the sign-in command ended first
};

// Every pause also ends when the sign-in command ends: it then gets one more test (a tool may
// store its sign-in and exit), and the flow ends either way.
asio::awaitable<PollEnd> poll_sign_in(process::Child* child, SignInTest test, SetupConfig config) {
  for (int attempt = 0; attempt < config.login_attempts; ++attempt) {
    auto paused = co_await core::first_of(core::sleep_until(core::deadline_after(config.login_poll_interval)),
                                          child->wait());
    if (paused.index() == 1) {
      const auto& status = std::get<1>(paused);
      co_return PollEnd{co_await test_once(test, config), status ? std::optional(*status) : process::ExitStatus{}};
    }
    if (co_await test_once(test, config)) co_return PollEnd{true, std::nullopt};
  }
  co_return PollEnd{};
}

// The last line of the sign-in command's standard error, its terminal escapes left out; the
// exit status when it wrote nothing.
std::string last_error_line(std::string_view stderr_bytes, const process::ExitStatus& status) {
  const std::string text = core::utf8_lossy(strip_escapes(stderr_bytes));
  std::string_view rest = core::trim_unicode_whitespace(text);
  if (rest.empty()) return status.describe();
  const std::size_t cut = rest.find_last_of("\r\n");
  if (cut != std::string_view::npos) rest = core::trim_unicode_whitespace(rest.substr(cut + 1));
  return std::string(rest);
}

// How long the output of a sign-in command that ended is still read: a child of its own may
// hold the pipes open.
constexpr std::chrono::seconds kLastOutputLimit{2};

asio::awaitable<void> reap(process::Child& child) {
  (void)child.kill();
  (void)co_await child.wait(core::deadline_after(kReapLimit));
}

// Polls while the sign-in command runs, then ends the task: on success the task is marked
// complete before the command is killed; on the time-out the command is killed first. A
// command that ends before the tool is signed in fails the task at once with its reason.
asio::awaitable<void> finish_sign_in(SetupStore& store, const std::string& task_id, process::Child& child,
                                     SignInTest test, const SetupConfig& config, const std::string& label) {
  LinkNotes notes(label);
  auto outcome = co_await core::first_of(watch_output(&child, &notes), poll_sign_in(&child, std::move(test), config));
  const PollEnd end = std::get<1>(std::move(outcome));
  if (end.exited) {
    auto rest = co_await child.collect(core::deadline_after(kLastOutputLimit));
    const std::string stderr_bytes = rest ? rest->stderr_bytes : child.stderr_so_far();
    if (rest) notes.stdout_bytes(rest->stdout_bytes);
    notes.stderr_so_far(stderr_bytes);
    notes.flush();
    if (end.signed_in) {
      store.complete_task(task_id, label + " login complete");
    } else {
      store.fail_task(task_id, label + " execution failed: " + last_error_line(stderr_bytes, *end.exited));
    }
    co_await reap(child);
    co_return;
  }
  notes.stderr_so_far(child.stderr_so_far());
  notes.flush();
  if (end.signed_in) {
    store.complete_task(task_id, label + " login complete");
    co_await reap(child);
  } else {
    co_await reap(child);
    store.fail_task(task_id, kLoginTimedOut);
  }
}

struct CommandFlow {
  std::string_view label;        // "Claude"
  std::string_view executable;   // "claude"
  std::vector<std::string> login_args;
  process::Stdio login_stdin;
  bool close_stdin_at_once;
  std::vector<std::string> status_args;
  bool (*signed_in)(const process::ProcessOutput&);
};

process::ProcessOptions sign_in_options(const fs::path& program, std::vector<std::string> args, process::Stdio stdin_mode,
                               const std::string& path_env) {
  process::ProcessOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.path_env = path_env;
  options.stdin_mode = stdin_mode;
  options.kill_on_drop = true;
  return options;
}

asio::awaitable<void> login_with_command(SetupStore store, std::string task_id, std::string path_env,
                                         SetupConfig config, CommandFlow flow) {
  const std::string label(flow.label);
  const auto program = find_program(config, flow.executable);
  if (!program) {
    store.fail_task(task_id, label + " CLI is not installed");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(executor, sign_in_options(*program, flow.login_args, flow.login_stdin, path_env));
  if (!child) {
    store.fail_task(task_id, label + " execution failed: " + child.error());
    co_return;
  }
  if (flow.close_stdin_at_once) child->close_stdin();
  SignInTest test{*program, flow.status_args, path_env, flow.signed_in, false};
  co_await finish_sign_in(store, task_id, *child, std::move(test), config, label);
}

}  // namespace

asio::awaitable<void> login_claude(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  CommandFlow flow{"Claude", "claude", {"auth", "login"}, process::Stdio::pipe, true, {"auth", "status"}, claude_logged_in};
  co_await login_with_command(std::move(store), std::move(task_id), std::move(path_env), std::move(config),
                              std::move(flow));
}

asio::awaitable<void> login_codex(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  CommandFlow flow{"Codex", "codex", {"login"}, process::Stdio::null, false, {"login", "status"}, exited_zero};
  co_await login_with_command(std::move(store), std::move(task_id), std::move(path_env), std::move(config),
                              std::move(flow));
}

asio::awaitable<void> login_gemini(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  // Credentials the tool would skip are no sign-in: the flow goes on to make new ones.
  if (gemini_signed_in()) {
    store.complete_task(task_id, "Gemini login complete");
    co_return;
  }
  const auto program = find_program(config, "gemini");
  if (!program) {
    store.fail_task(task_id, "Gemini CLI is not installed");
    co_return;
  }
  // Started without a terminal, the tool signs in only by a method its settings select.
  if (auto selected = gemini::select_google_sign_in(core::home_base(), gemini::installed_release(*program));
      !selected) {
    store.fail_task(task_id, "Gemini execution failed: " + selected.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(executor, sign_in_options(*program, {}, process::Stdio::pipe, path_env));
  if (!child) {
    store.fail_task(task_id, "Gemini execution failed: " + child.error());
    co_return;
  }
  // Answers the tool's first question (use the browser sign-in); a write error is ignored.
  const std::string answer = "Y\n";
  (void)co_await child->write_stdin(answer, core::deadline_after(config.status_limit));
  child->close_stdin();
  SignInTest test;
  test.by_credentials = true;
  co_await finish_sign_in(store, task_id, *child, std::move(test), config, "Gemini");
}

asio::awaitable<void> login_cli(SetupStore store, std::string task_id, std::string cli, SetupConfig config) {
  std::string path_env = common::build_full_path();
  if (const ToolRow* tool = find_tool(cli)) {
    co_await tool->sign_in(std::move(store), std::move(task_id), std::move(path_env), std::move(config));
  } else {
    store.fail_task(task_id, "Unknown CLI: " + cli);
  }
}

}  // namespace ondrel::cli::setup
