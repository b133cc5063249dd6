#pragma once
// What the `gemini` tool prints with "-o json": one JSON document with "response",
// "session_id" and per-model statistics.

#include <string>

#include "cli/error.h"

namespace ondrel::cli::gemini {

// Never fails. Not one JSON document (only white space around it allowed): the whole text
// is the response. Otherwise "response" when it is text, else the whole text; "session_id"
// when it is text; `model` the name under "stats"."models" with the most
// "tokens"."candidates" (a count that is missing or not an unsigned integer counts as 0),
// ties going to the name that sorts last in byte order.
CLIResult parse_gemini_json_output(const std::string& text);

}  // namespace ondrel::cli::gemini
