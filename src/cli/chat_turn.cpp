/*
 * Decides how many tool runs a chat turn takes and what time limit they share. The deadline is
 * fixed before the resume begins, session_refused then judges its error, and a refusal leads to
 * the fresh run with the time that remains. The plain and the streamed turn follow the same steps,
 * but the streamed one also keeps a second handle on the text channel so that the resume's end
 * does not close it. Outcomes of both runs pass through in_turn_limit on their way out.
 */
#include "cli/chat_turn.h"

#include <array>

#include "core/deadline.h"
#include "core/log.h"

namespace ondrel::cli {
namespace asio = boost::asio;
namespace {

// What is left of the turn's limit, none once it has passed.
std::optional<std::chrono::milliseconds> time_left(core::Deadline deadline) {
  // The cast cuts towards zero, so 0.9 ms left becomes 0 and counts as passed; a fresh run
  // therefore gets at least 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

// The run's time-out named by the turn's whole limit, as the turn's own.
Outcome in_turn_limit(Outcome outcome, std::chrono::milliseconds timeout) {
  // If the resume used 40 s of a 60 s turn, the fresh run times out with a limit of 20 s, and this
  // makes the error say 60 s. Other errors and successes pass unchanged.
  if (!outcome && outcome.error().kind == CLIError::Kind::Timeout) outcome.error().limit = timeout;
  return outcome;
}

}  // namespace

bool session_refused(const CLIError& error) {
  // The kind is checked before the words, so a time-out whose trace happens to hold one of these
  // phrases does not start a second run.
  if (error.kind != CLIError::Kind::ExecutionFailed) return false;
  static constexpr std::array<std::string_view, 7> kRefusals = {
      "No conversation found with session ID",  // Claude Code
      "Invalid session identifier",             // Gemini CLI
      "No previous sessions found",             // Gemini CLI, "--resume latest" with none stored
      "No saved session found with ID",         // Codex CLI
      "no rollout found for",                   // Codex CLI
      "thread not found",                       // Codex CLI
      "session id must not begin with",         // an id this agent will not pass to Codex
  };
  // A streamed run's text is its exit status alone; the tool's words are in its trace.
  const std::string* said = error.trace ? &error.trace->stderr_tail : nullptr;
  // The match is a case-sensitive search for a part of the text, so words around the phrase, such
  // as the id itself, do not matter.
  for (const auto refusal : kRefusals) {
    if (error.text.find(refusal) != std::string::npos) return true;
    if (said != nullptr && said->find(refusal) != std::string::npos) return true;
  }
  return false;
}

std::string chat_prompt(std::string_view context, std::string_view message) {
  std::string prompt;
  // 17 is the length of the separator: two newlines, the 14 characters of "User question:" and one
  // newline.
  prompt.reserve(context.size() + message.size() + 17);
  prompt += context;
  prompt += "\n\nUser question:\n";
  prompt += message;
  return prompt;
}

void note_resume_fallback(std::string_view what, const CLIError& error) {
  std::string line = "[Ondrel] ";
  line += what;
  line += " failed (";
  line += error.display();
  line += "), falling back to context reconstruction";
  core::write_notice(line);
}

asio::awaitable<Outcome> resume_else_fresh(std::optional<std::string> session_id, std::string prompt,
                                           std::chrono::milliseconds timeout, ResumeNote note, ResumeRun resume,
                                           FreshRun fresh) {
  const core::Deadline deadline = core::deadline_after(timeout);
  std::chrono::milliseconds limit = timeout;
  if (session_id) {
    // The prompt is copied here because the fresh run may need it again; the id has no later use
    // and is moved.
    auto resumed = co_await resume(std::move(*session_id), prompt, timeout);
    if (resumed || !session_refused(resumed.error())) co_return in_turn_limit(std::move(resumed), timeout);
    note(resumed.error());
    const auto left = time_left(deadline);
    if (!left) co_return std::unexpected(CLIError::timeout(timeout));
    limit = *left;
  }
  co_return in_turn_limit(co_await fresh(std::move(prompt), limit), timeout);
}

asio::awaitable<Outcome> resume_else_fresh(std::optional<std::string> session_id, std::string prompt,
                                           std::chrono::milliseconds timeout, std::string_view what,
                                           ResumeRun resume, FreshRun fresh) {
  // The lambda keeps the view and not the characters, which is why the text behind it has to
  // outlive the turn.
  ResumeNote note = [what](const CLIError& error) { note_resume_fallback(what, error); };
  return resume_else_fresh(std::move(session_id), std::move(prompt), timeout, std::move(note), std::move(resume),
                           std::move(fresh));
}

asio::awaitable<Outcome> resume_else_fresh_streaming(std::optional<std::string> session_id, std::string prompt,
                                                     std::chrono::milliseconds timeout, std::string_view what,
                                                     TextSender sender, StreamedResumeRun resume,
                                                     StreamedFreshRun fresh) {
  TextSender held = std::move(sender);
  const core::Deadline deadline = core::deadline_after(timeout);
  std::chrono::milliseconds limit = timeout;
  if (session_id) {
    // Giving away `held` itself would leave the fresh run without a sender, and the channel could
    // end with the resume.
    TextSender second = held;
    auto resumed = co_await resume(std::move(*session_id), prompt, timeout, std::move(second));
    // is_closed is asked after the resume has ended, so a consumer that left at some point during
    // it is noticed before a fresh run is paid for.
    if (resumed || held.is_closed() || !session_refused(resumed.error())) {
      held.reset();
      co_return in_turn_limit(std::move(resumed), timeout);
    }
    note_resume_fallback(what, resumed.error());
    const auto left = time_left(deadline);
    if (!left) co_return std::unexpected(CLIError::timeout(timeout));
    limit = *left;
  }
  co_return in_turn_limit(co_await fresh(std::move(prompt), limit, std::move(held)), timeout);
}

}  // namespace ondrel::cli
