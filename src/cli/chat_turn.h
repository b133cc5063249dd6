#pragma once
// What every tool's chat turn shares: the prompt it sends, and the rule that a turn with a
// session resumes it and, when the tool refuses or cannot find that session, runs afresh with
// the whole context. One time limit covers the whole turn: the fresh run gets what the resume
// left of it. Each tool gives only its own runs and the name of its resume in the notice.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "cli/error.h"
#include "cli/text_channel.h"

namespace ondrel::cli {

// context + "\n\nUser question:\n" + message.
std::string chat_prompt(std::string_view context, std::string_view message);

// Writes "[Ondrel] <what> failed (<error display>), falling back to context reconstruction"
// to standard error as one notice line (core::write_notice). `what` names the attempt, e.g.
// "Gemini session resume".
void note_resume_fallback(std::string_view what, const CLIError& error);

// Whether a failed resume failed because of the session itself: the tool refused its id or
// found no such session (Claude Code, Gemini CLI and Codex CLI each say so in their own words).
// A time-out, a rate limit, a model or network error is no such failure: a fresh run would
// meet the same.
bool session_refused(const CLIError& error);

// A tool's run of a chat prompt, resuming a session or afresh, within `limit`.
using ResumeRun = std::function<boost::asio::awaitable<Outcome>(std::string session_id, std::string prompt,
                                                                std::chrono::milliseconds limit)>;
using FreshRun = std::function<boost::asio::awaitable<Outcome>(std::string prompt, std::chrono::milliseconds limit)>;

// Says that a failed resume is let go, with its error.
using ResumeNote = std::function<void(const CLIError& error)>;

// With a session id (an empty one included): `resume` with `prompt` within `timeout`; when it
// fails because of the session (session_refused), `note` its error, then `fresh` with the
// same prompt within what is left of `timeout`, whose outcome is the answer; any other
// failure of the resume is the answer. Without one: `fresh` alone. A turn past its limit
// fails with Timeout(`timeout`), whichever run it was in.
boost::asio::awaitable<Outcome> resume_else_fresh(std::optional<std::string> session_id, std::string prompt,
                                                  std::chrono::milliseconds timeout, ResumeNote note,
                                                  ResumeRun resume, FreshRun fresh);
// The same, noted by note_resume_fallback(`what`, error). `what` must outlive the turn.
boost::asio::awaitable<Outcome> resume_else_fresh(std::optional<std::string> session_id, std::string prompt,
                                                  std::chrono::milliseconds timeout, std::string_view what,
                                                  ResumeRun resume, FreshRun fresh);

using StreamedResumeRun = std::function<boost::asio::awaitable<Outcome>(
    std::string session_id, std::string prompt, std::chrono::milliseconds limit, TextSender sender)>;
using StreamedFreshRun =
    std::function<boost::asio::awaitable<Outcome>(std::string prompt, std::chrono::milliseconds limit, TextSender sender)>;

// The same for a streamed turn. The resume streams through a handle of its own on `sender`,
// so that the channel stays open for the fresh run; when the consumer left during the resume,
// its outcome ends the turn (a fresh run would answer no one) and nothing is noted. `sender`
// is released when the turn ends.
boost::asio::awaitable<Outcome> resume_else_fresh_streaming(std::optional<std::string> session_id,
                                                            std::string prompt, std::chrono::milliseconds timeout,
                                                            std::string_view what,
                                                            TextSender sender, StreamedResumeRun resume,
                                                            StreamedFreshRun fresh);

}  // namespace ondrel::cli
