#pragma once
// What a tool is handed of our texts. A program argument ends at its first NUL, so a NUL in a
// prompt (a frame name, a chat message) would cut the prompt there without a word; every tool
// gets the same text whichever way it is fed, so a NUL becomes U+FFFD (the replacement
// character) in arguments, in standard input and in the texts of Claude's stream-json
// messages alike. Every run of a tool passes through here: common::run_tool (Gemini, Codex)
// and claude::start_claude apply prepare_tool_input; texts that go inside a JSON message get
// tool_text before they are encoded. Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "process/process_options.h"

namespace ondrel::cli::common {

// `text` with every NUL replaced by U+FFFD; unchanged (and not copied) when it holds none.
std::string tool_text(std::string text);

// The same for a text that is only read: `text` itself when it holds no NUL, else the copy
// with the replacements, kept in `storage`.
std::string_view tool_text(std::string_view text, std::string& storage);

// tool_text applied to every argument and to the standard input the child will be written.
void prepare_tool_input(process::ProcessOptions& options);

}  // namespace ondrel::cli::common
