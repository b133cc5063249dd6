#pragma once
// What every tool's chat turn shares: the prompt it sends and the notice of a failed resume.

#include <string>
#include <string_view>

#include "cli/error.h"

namespace ondrel::cli {

// context + "\n\nUser question:\n" + message.
std::string chat_prompt(std::string_view context, std::string_view message);

// Writes "[Ondrel] <what> failed (<error display>), falling back to context reconstruction"
// and a line feed to standard error in one write, so that concurrent notices never interleave
// within a line. `what` names the attempt, e.g. "Gemini session resume".
void note_resume_fallback(std::string_view what, const CLIError& error);

}  // namespace ondrel::cli
