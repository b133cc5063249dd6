#include "cli/chat_turn.h"

#include "core/log.h"

namespace ondrel::cli {
namespace asio = boost::asio;

std::string chat_prompt(std::string_view context, std::string_view message) {
  std::string prompt;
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
                                           ResumeNote note, ResumeRun resume, FreshRun fresh) {
  if (session_id) {
    auto resumed = co_await resume(std::move(*session_id), prompt);
    if (resumed) co_return resumed;
    note(resumed.error());
  }
  co_return co_await fresh(std::move(prompt));
}

asio::awaitable<Outcome> resume_else_fresh(std::optional<std::string> session_id, std::string prompt,
                                           std::string_view what, ResumeRun resume, FreshRun fresh) {
  ResumeNote note = [what](const CLIError& error) { note_resume_fallback(what, error); };
  return resume_else_fresh(std::move(session_id), std::move(prompt), std::move(note), std::move(resume),
                           std::move(fresh));
}

asio::awaitable<Outcome> resume_else_fresh_streaming(std::optional<std::string> session_id, std::string prompt,
                                                     std::string_view what, TextSender sender,
                                                     StreamedResumeRun resume, StreamedFreshRun fresh) {
  TextSender held = std::move(sender);
  if (session_id) {
    TextSender second = held;
    auto resumed = co_await resume(std::move(*session_id), prompt, std::move(second));
    if (resumed) {
      held.reset();
      co_return resumed;
    }
    if (held.is_closed()) co_return resumed;
    note_resume_fallback(what, resumed.error());
  }
  co_return co_await fresh(std::move(prompt), std::move(held));
}

}  // namespace ondrel::cli
