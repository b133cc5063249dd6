#pragma once
// What `codex exec --experimental-json` prints: one JSON value per line. Two shapes are read:
// the lines of earlier releases, whose members "thread_id", "content" and "message" sit at the
// top level, and the events of today's releases, whose "type" names them
// ("thread.started", "item.completed", "turn.failed", "error", ...).

#include <optional>
#include <string>

#include "cli/error.h"

namespace ondrel::cli::codex {

struct CodexOutput {
  CLIResult answer;
  // The tool's own reason when its turn failed: the message of a "turn.failed" event, or of
  // an "error" event that no "turn.completed" followed (the tool prints "error" events for
  // retries it then recovers from).
  std::optional<std::string> failure;
};

// Never fails. Lines (split at "\n", a "\r" before it dropped) are trimmed of white space;
// empty lines and lines that are not JSON are skipped. The last text "thread_id" of any line
// is the session id. Each line adds one piece to the answer: the "text" of a completed item of
// type "agent_message", else its text "content", else its text "message"; an "error" event
// adds nothing. The pieces are joined in line order with nothing in between. Nothing
// collected: the empty text when there were events (an event line is never taken as the
// answer), else the whole input, unchanged. `model` is always absent.
CodexOutput parse_codex_jsonl_output(const std::string& text);

}  // namespace ondrel::cli::codex
