#include "cli/setup/login_cli.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/common/discovery.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/select.h"
#include "core/text.h"

namespace ondrel::cli::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// After SIGKILL to its group a sign-in command ends at once; the bound only keeps a process
// stuck in the kernel from holding its flow forever.
constexpr std::chrono::seconds kReapLimit{10};

// Whether the tool reports itself signed in: a status command, or (Gemini) a file.
struct SignInTest {
  std::optional<fs::path> program;          // the status command, when there is one
  std::vector<std::string> args;
  std::string path_env;
  bool (*signed_in)(const core::ProcessOutput&) = nullptr;
  std::optional<fs::path> credentials;      // the file whose presence means signed in
};

bool claude_logged_in(const core::ProcessOutput& out) {
  if (!out.status.success()) return false;
  auto value = core::parse_json(core::utf8_lossy(out.stdout_bytes));
  return value && core::is_true(*value, "loggedIn");
}

bool exited_zero(const core::ProcessOutput& out) { return out.status.success(); }

// "Exists" as in: its metadata can be read, symbolic links followed.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path gemini_credentials() { return core::home_base() / ".gemini" / "oauth_creds.json"; }

asio::awaitable<bool> test_once(const SignInTest& test, const SetupConfig& config) {
  if (test.credentials) co_return file_exists(*test.credentials);
  core::ProcessOptions options;
  options.program = test.program->string();
  options.args = test.args;
  options.path_env = test.path_env;
  options.stdin_mode = core::Stdio::inherit;
  options.kill_on_drop = false;  // a hanging status command is abandoned, not stopped
  auto out = co_await core::run_process(std::move(options), config.status_limit);
  // A command that cannot start, fails, or hangs only means "not yet".
  co_return out && test.signed_in(*out);
}

asio::awaitable<bool> poll_sign_in(SignInTest test, SetupConfig config) {
  for (int attempt = 0; attempt < config.login_attempts; ++attempt) {
    co_await core::sleep_until(core::deadline_after(config.login_poll_interval));
    if (co_await test_once(test, config)) co_return true;
  }
  co_return false;
}

// Reads and drops the sign-in command's stdout (its stderr drains in the child layer), then
// idles: it only ends by being cancelled once the polling is over.
asio::awaitable<void> drain_stdout(core::Child* child) {
  while (true) {
    auto chunk = co_await child->read_chunk();
    if (!chunk || chunk->empty()) break;
  }
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  co_await core::sleep_until(core::Deadline::max());
}

asio::awaitable<void> reap(core::Child& child) {
  (void)child.kill();
  (void)co_await child.wait(core::deadline_after(kReapLimit));
}

// Polls while the sign-in command runs, then ends the task: on success the task is marked
// complete before the command is killed; on the time-out the command is killed first.
asio::awaitable<void> finish_sign_in(SetupStore& store, const std::string& task_id, core::Child& child,
                                     SignInTest test, const SetupConfig& config, std::string_view done) {
  auto draining = drain_stdout(&child);
  auto polling = poll_sign_in(std::move(test), config);
  auto outcome = co_await core::first_of(std::move(draining), std::move(polling));
  const bool signed_in = outcome.index() == 1 && std::get<1>(outcome);
  if (signed_in) {
    store.complete_task(task_id, done);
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
  core::Stdio login_stdin;
  bool close_stdin_at_once;
  std::vector<std::string> status_args;
  bool (*signed_in)(const core::ProcessOutput&);
};

core::ProcessOptions sign_in_options(const fs::path& program, std::vector<std::string> args, core::Stdio stdin_mode,
                               const std::string& path_env) {
  core::ProcessOptions options;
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
  auto child = core::Child::spawn(executor, sign_in_options(*program, flow.login_args, flow.login_stdin, path_env));
  if (!child) {
    store.fail_task(task_id, label + " execution failed: " + child.error());
    co_return;
  }
  if (flow.close_stdin_at_once) child->close_stdin();
  SignInTest test{*program, flow.status_args, path_env, flow.signed_in, std::nullopt};
  co_await finish_sign_in(store, task_id, *child, std::move(test), config, label + " login complete");
}

}  // namespace

asio::awaitable<void> login_claude(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  CommandFlow flow{"Claude", "claude", {"auth", "login"}, core::Stdio::pipe, true, {"auth", "status"}, claude_logged_in};
  co_await login_with_command(std::move(store), std::move(task_id), std::move(path_env), std::move(config),
                              std::move(flow));
}

asio::awaitable<void> login_codex(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  CommandFlow flow{"Codex", "codex", {"login"}, core::Stdio::null, false, {"login", "status"}, exited_zero};
  co_await login_with_command(std::move(store), std::move(task_id), std::move(path_env), std::move(config),
                              std::move(flow));
}

asio::awaitable<void> login_gemini(SetupStore store, std::string task_id, std::string path_env, SetupConfig config) {
  if (file_exists(gemini_credentials())) {
    store.complete_task(task_id, "Gemini login complete");
    co_return;
  }
  const auto program = find_program(config, "gemini");
  if (!program) {
    store.fail_task(task_id, "Gemini CLI is not installed");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto child = core::Child::spawn(executor, sign_in_options(*program, {}, core::Stdio::pipe, path_env));
  if (!child) {
    store.fail_task(task_id, "Gemini execution failed: " + child.error());
    co_return;
  }
  // Answers the tool's first question (use the browser sign-in); a write error is ignored.
  const std::string answer = "Y\n";
  (void)co_await child->write_stdin(answer, core::deadline_after(config.status_limit));
  child->close_stdin();
  SignInTest test;
  test.credentials = gemini_credentials();
  co_await finish_sign_in(store, task_id, *child, std::move(test), config, "Gemini login complete");
}

asio::awaitable<void> login_cli(SetupStore store, std::string task_id, std::string cli, SetupConfig config) {
  std::string path_env = common::build_full_path();
  if (cli == "claude") {
    co_await login_claude(std::move(store), std::move(task_id), std::move(path_env), std::move(config));
  } else if (cli == "codex") {
    co_await login_codex(std::move(store), std::move(task_id), std::move(path_env), std::move(config));
  } else if (cli == "gemini") {
    co_await login_gemini(std::move(store), std::move(task_id), std::move(path_env), std::move(config));
  } else {
    store.fail_task(task_id, "Unknown CLI: " + cli);
  }
}

}  // namespace ondrel::cli::setup
