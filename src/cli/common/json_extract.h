#pragma once
// Getting JSON out of free tool output. The tools may wrap the JSON the prompt asks for in a
// Markdown fence, or surround it with remarks. `extract_json` reads a finished answer;
// `try_extract_partial_result` salvages the complete pieces of an analysis answer that is
// still streaming. All offsets are byte offsets; every scan is linear in the text's length,
// so salvaging each snapshot of a growing answer costs one pass over it. Stateless and
// thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ondrel::cli::common {

// The one JSON value of the answer: inside a "```json" fence, else a plain "```" fence (its tag
// line skipped), else from the first "{" to the last "}". Errors: "No JSON found in output"
// or "JSON parse error: <problem> at line L column C".
std::expected<json, std::string> extract_json(std::string_view text);

// The complete "journey" and "flowSummary" objects, a finished "overallScore" and every
// complete element of "insights" found so far; absent when none is. Never fails; a malformed
// insights element is skipped with a warning in the log.
std::optional<json> try_extract_partial_result(std::string_view text);

// Offset of the first `quoted_key` (key with its quotes) followed, after white space, by ":".
std::optional<std::size_t> find_key(std::string_view text, std::string_view quoted_key);

// Offset of the "}" that closes the object `text` starts with (string-aware).
std::optional<std::size_t> find_matching_brace(std::string_view text);

// The complete object starting at the first "{" after `quoted_key`, if it parses.
std::optional<json> extract_object_field(std::string_view text, std::string_view quoted_key);

}  // namespace ondrel::cli::common
