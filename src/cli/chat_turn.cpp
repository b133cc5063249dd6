#include "cli/chat_turn.h"

#include "core/log.h"

namespace ondrel::cli {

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

}  // namespace ondrel::cli
