/*
 * Runs the tool as a child process and turns what it printed into an answer or an error. The
 * analysis and chat calls build their own options and then meet in run_codex, which adds the
 * prompt, waits for the exit and hands standard output to parse_codex_jsonl_output. Sign-in
 * questions are answered from the credentials file, while the account line takes a separate child
 * with its own process options. The executable is looked up anew for an analysis or chat, and a
 * chat uses that one lookup for both its resumed and its fresh run.
 */
#include "cli/codex/codex_adapter.h"

#include "cli/chat_turn.h"
#include "cli/codex/auth_file.h"
#include "cli/codex/jsonl_output.h"
#include "cli/common/discovery.h"
#include "cli/common/tool_run.h"
#include "core/files.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::codex {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_codex() { return common::find_cli_path("codex"); }

CLIError not_installed() { return CLIError::not_installed("codex"); }

// Gives the text, or nothing when the file cannot be read, which both callers take as a plain no.
// A resource shortage throws instead, and neither caller catches it, so it reaches whoever asked.
std::optional<std::string> read_auth_file() {
  auto text = core::read_file(auth_file_path());
  // A file that could not be opened for want of descriptors says nothing of the sign-in.
  if (!text && is_resource_shortage(text.error())) throw ProbeNotRun("codex sign-in file could not be read: " + text.error());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them; references could
// dangle while the run is awaited.
asio::awaitable<Outcome> run_codex(fs::path tool, std::vector<std::string> options, std::string prompt,
                                   std::chrono::milliseconds timeout) {
  process::ProcessOptions process;
  process.program = tool.string();
  process.args = std::move(options);
  // This must stand between the options and the prompt: after it, a prompt such as "-v" is read as
  // text, not as an option.
  process.args.push_back("--");
  common::add_prompt(process, std::move(prompt), "-");
  process.working_dir = common::safe_working_dir();
  process.kill_on_drop = true;
  auto output = co_await common::run_tool_to_exit(std::move(process), timeout);
  if (!output) co_return std::unexpected(std::move(output.error()));
  CodexOutput read = parse_codex_jsonl_output(output->out);
  // The order decides which reason is reported: a failure the tool printed wins over the exit
  // status, so a failed turn that exits with 0 is still an error. Standard error serves when the
  // output named no failure.
  if (read.failure) co_return std::unexpected(common::failed_run(std::move(*read.failure), *output));
  if (!output->status.success()) co_return std::unexpected(common::failed_run(output->err, *output));
  co_return std::move(read.answer);
}

bool CodexAdapter::is_installed() const { return find_codex().has_value(); }

bool CodexAdapter::has_free_plan_token() const {
  const auto text = read_auth_file();
  return text && is_free_plan(*text);
}

asio::awaitable<bool> CodexAdapter::is_authenticated() const {
  const auto text = read_auth_file();
  co_return text && is_signed_in(*text);
}

asio::awaitable<std::optional<std::string>> CodexAdapter::account_info() const {
  const auto tool = find_codex();
  if (!tool) co_return std::nullopt;
  process::ProcessOptions options;
  options.program = tool->string();
  options.args = {"login", "status"};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;  // a slow status query finishes by itself
  auto output = co_await process::run_process(std::move(options), timings_.login_status_limit);
  if (!output || !output->status.success()) co_return std::nullopt;
  // Releases differ in the stream they print it on: 0.177 writes it to standard error.
  for (const std::string* bytes : {&output->stdout_bytes, &output->stderr_bytes}) {
    const std::string text = core::utf8_lossy(*bytes);
    // The view points into text, which dies with this pass of the loop, so the line is copied on
    // return.
    const std::string_view line = core::trim_unicode_whitespace(text);
    if (!line.empty()) co_return std::string(line);
  }
  co_return std::nullopt;
}

asio::awaitable<Outcome> CodexAdapter::analyze(std::vector<fs::path> image_paths, std::string prompt,
                                               std::chrono::milliseconds timeout) const {
  const auto tool = find_codex();
  if (!tool) co_return std::unexpected(not_installed());
  std::vector<std::string> options = {"exec", "--experimental-json", "--skip-git-repo-check"};
  for (const auto& path : image_paths) {
    options.push_back("--image");
    options.push_back(core::utf8_lossy(path.string()));
  }
  co_return co_await run_codex(*tool, std::move(options), std::move(prompt), timeout);
}

asio::awaitable<Outcome> CodexAdapter::chat_with_resume(fs::path tool, std::string session_id, std::string prompt,
                                                        std::chrono::milliseconds timeout) const {
  // The id stands before "--", where the tool would read a leading "-" as an option.
  if (session_id.starts_with('-')) {
    co_return std::unexpected(CLIError::execution_failed("session id must not begin with \"-\": " + session_id));
  }
  std::vector<std::string> options = {"exec", "resume", std::move(session_id), "--experimental-json",
                                      "--skip-git-repo-check"};
  co_return co_await run_codex(std::move(tool), std::move(options), std::move(prompt), timeout);
}

asio::awaitable<Outcome> CodexAdapter::chat(std::optional<std::string> session_id, std::string context,
                                            std::string message, std::chrono::milliseconds timeout) const {
  const auto tool = find_codex();
  if (!tool) co_return std::unexpected(not_installed());
  // Neither lambda is a coroutine itself: each hands its captured path by value to a function
  // whose frame then owns it, so the awaitable does not lean on the closure. This one also
  // captures the adapter, which must outlive the chat.
  ResumeRun resume = [this, tool = *tool](std::string id, std::string prompt, std::chrono::milliseconds limit) {
    return chat_with_resume(tool, std::move(id), std::move(prompt), limit);
  };
  FreshRun fresh = [tool = *tool](std::string prompt, std::chrono::milliseconds limit) {
    std::vector<std::string> options = {"exec", "--experimental-json", "--skip-git-repo-check"};
    return run_codex(tool, std::move(options), std::move(prompt), limit);
  };
  co_return co_await resume_else_fresh(std::move(session_id), chat_prompt(context, message), timeout,
                                       "Codex session resume", std::move(resume), std::move(fresh));
}

}  // namespace ondrel::cli::codex
