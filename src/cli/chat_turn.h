#pragma once
// What every tool's chat turn shares: the prompt it sends and the notice of a failed resume.

#include <string>
#include <string_view>

#include "cli/error.h"

namespace ondrel::cli {

// context + "\n\nUser question:\n" + message.
std::string chat_prompt(std::string_view context, std::string_view message);

// Writes "[Ondrel] <what> failed (<error display>), falling back to context reconstruction"
// to standard error as one notice line (core::write_notice). `what` names the attempt, e.g.
// "Gemini session resume".
void note_resume_fallback(std::string_view what, const CLIError& error);

}  // namespace ondrel::cli
