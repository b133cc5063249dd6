/*
 * Decides whether an analysis may ask for the sandbox. A GEMINI_SANDBOX with content settles it by
 * its value alone; otherwise the engine on the PATH is asked for "info" and its answer is kept in
 * a process-wide table for a limited time. The decision path is lookup, kept answer, probe, then
 * store, and the table's lock is taken separately for reading and for storing, so it is not held
 * while the probe runs. On macOS neither the engine nor the table is consulted.
 */
#include "cli/gemini/sandbox.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/beast/core/string.hpp>

#include "cli/common/discovery.h"
#include "core/log.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::gemini {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

struct EngineAnswer {
  bool answers = false;
  // Measured on the steady clock, so a change of the system time neither extends nor cuts short
  // the lifetime.
  Clock::time_point checked;
};

// The answers of the engines, shared by every analysis of this agent; the key is the engine's
// path, "" for none found.
struct EngineAnswers {
  std::mutex mutex;
  std::map<std::string, EngineAnswer> by_engine;
};

EngineAnswers& engine_answers() {
  static EngineAnswers answers;
  return answers;
}

// None means the engine must be asked again, either because it is unknown or because its answer
// has expired; a kept "no" comes back as false, not as none. An answer exactly as old as the
// lifetime has expired, so a lifetime of zero turns off reuse.
std::optional<bool> kept_answer(const std::string& engine, std::chrono::milliseconds lifetime) {
  auto& answers = engine_answers();
  std::lock_guard lock(answers.mutex);
  const auto it = answers.by_engine.find(engine);
  if (it == answers.by_engine.end() || Clock::now() - it->second.checked >= lifetime) return std::nullopt;
  return it->second.answers;
}

// Keeps the answer; says why when it turns to no.
void keep_answer(const std::string& engine, bool answers_now, const std::string& why) {
  auto& answers = engine_answers();
  bool turned_to_no = false;
  {
    std::lock_guard lock(answers.mutex);
    auto [it, added] = answers.by_engine.try_emplace(engine);
    // A new entry starts with answers false, so without the check of added the first "no" would
    // look like no change and go unlogged. The answers no, no, yes, no warn at the first and the
    // fourth.
    turned_to_no = !answers_now && (added || it->second.answers);
    it->second = EngineAnswer{answers_now, Clock::now()};
  }
  // Logged after the lock is released, so a slow log does not hold up other analyses.
  if (turned_to_no) core::log_warn("[gemini] Analyses run without the tool's sandbox: " + why);
}

std::string first_line(std::string_view text) {
  // Without a line break find gives npos, and the whole text is taken as the line.
  const std::string_view line = core::trim_unicode_whitespace(text.substr(0, text.find('\n')));
  return core::escape_controls(line);
}

// `<engine> info`, bounded; on no answer, why not.
asio::awaitable<std::optional<std::string>> engine_silence(const std::string& engine, std::string search_path,
                                                           std::chrono::milliseconds limit) {
  process::ProcessOptions probe;
  probe.program = engine;
  probe.args = {"info"};
  probe.path_env = std::move(search_path);
  probe.stdin_mode = process::Stdio::null;
  // The probe is of no use past its limit, so a hanging engine command is killed rather than left
  // running.
  probe.kill_on_drop = true;
  auto output = co_await process::run_process(std::move(probe), limit);
  if (!output) {
    if (output.error().kind == process::ProcessError::Kind::timeout) {
      co_return engine + " info gave no answer within " + std::to_string(limit.count()) + " ms";
    }
    co_return engine + " info could not run: " + output.error().message;
  }
  // The result is inverted: none means the engine answered, and text is the reason it did not.
  if (output->status.success()) co_return std::nullopt;
  const std::string said = first_line(core::utf8_lossy(output->stderr_bytes));
  co_return engine + " info failed (" + output->status.describe() + (said.empty() ? "" : ": " + said) + ")";
}

}  // namespace

bool sandbox_flag_honoured(const std::optional<std::string>& gemini_sandbox, std::string_view search_path) {
#if defined(__APPLE__)
  (void)gemini_sandbox;
  (void)search_path;
  return true;
#else
  const std::string_view wanted = gemini_sandbox ? core::trim_unicode_whitespace(*gemini_sandbox) : "";
  if (!wanted.empty()) return wanted == "1" || boost::beast::iequals(wanted, "true");
  // Only the presence of an engine is tested here; whether it answers is left to
  // sandbox_flag_for_analysis.
  return common::find_on_path("docker", search_path) || common::find_on_path("podman", search_path);
#endif
}

asio::awaitable<bool> sandbox_flag_for_analysis(SandboxOptions options) {
  const std::string search_path = options.search_path ? *options.search_path : common::build_full_path();
  const char* variable = std::getenv("GEMINI_SANDBOX");
  std::optional<std::string> gemini_sandbox;
  if (variable != nullptr) gemini_sandbox = variable;
#if defined(__APPLE__)
  co_return sandbox_flag_honoured(gemini_sandbox, search_path);
#else
  if (gemini_sandbox && !core::trim_unicode_whitespace(*gemini_sandbox).empty()) {
    co_return sandbox_flag_honoured(gemini_sandbox, search_path);
  }
  // The engine the tool picks: docker before podman.
  auto found = common::find_on_path("docker", search_path);
  if (!found) found = common::find_on_path("podman", search_path);
  const std::string engine = found ? core::utf8_lossy(found->string()) : std::string();
  // The engine is looked up on the PATH before the table is read, so one installed since the last
  // call has a different key and is probed at once, without waiting for the "" entry to expire.
  if (auto kept = kept_answer(engine, options.answer_lifetime)) co_return *kept;
  if (engine.empty()) {
    // Storing the "no" keeps the warning from being repeated by each analysis while no engine is
    // found.
    keep_answer(engine, false, "neither docker nor podman is on the tool's PATH");
    co_return false;
  }
  const auto silence = co_await engine_silence(engine, search_path, options.probe_limit);
  // The empty reason goes only with a "yes", for which keep_answer logs nothing.
  keep_answer(engine, !silence, silence.value_or(""));
  co_return !silence;
#endif
}

}  // namespace ondrel::cli::gemini
