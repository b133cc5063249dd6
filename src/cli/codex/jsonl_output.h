#pragma once
// What `codex exec --experimental-json` prints: one JSON event per line.

#include <string>

#include "cli/error.h"

namespace ondrel::cli::codex {

// Never fails. Lines (split at "\n", a "\r" before it dropped) are trimmed of white space;
// empty lines and lines that are not JSON are skipped. The last text "thread_id" is the session
// id; the text "content" of each line, or else its text "message", is collected in line order
// and joined with nothing in between. Nothing collected: the whole input, unchanged, is the
// response. `model` is always absent.
CLIResult parse_codex_jsonl_output(const std::string& text);

}  // namespace ondrel::cli::codex
