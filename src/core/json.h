#pragma once
// The project's one JSON convention: nlohmann::json (object keys sorted in byte order) for
// generic values, nlohmann::ordered_json for records whose member order is fixed. Every dump
// goes through here so that invalid UTF-8 never throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace ondrel {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace ondrel

namespace ondrel::core {

// Maximum nesting of outside input; deeper documents are refused.
inline constexpr int kJsonDepthLimit = 128;
// A tool's answer is kept as the "result" member of its job's file, one level below the
// file's own object; it may nest only so deep that the file stays within kJsonDepthLimit,
// so that every job file the agent writes is read back at the next start.
inline constexpr int kJobFileOwnLevels = 1;
inline constexpr int kToolAnswerDepthLimit = kJsonDepthLimit - kJobFileOwnLevels;

// Compact (indent < 0) or pretty dump; invalid UTF-8 in strings becomes U+FFFD. A pretty dump
// at `level` is laid out as if nested that deep: its inner lines are indented `level` more
// steps (its first line is not).
std::string dump(const json& value, int indent = -1, int level = 0);
std::string dump(const ordered_json& value, int indent = -1, int level = 0);
// dump(value, indent, level) appended to `out`.
void append_dump(std::string& out, const json& value, int indent = -1, int level = 0);
// dump(json(text)) appended to `out`, without making the value.
void append_quoted(std::string& out, std::string_view text);
// The length of dump(value), without making it.
std::size_t dump_size(const json& value);

// Parses outside input: one JSON value, white space around it allowed, nesting at most
// kJsonDepthLimit. The error is "<problem> at line L column C".
std::expected<json, std::string> parse_json(std::string_view text);
// As parse_json, for the JSON a tool answers with: nesting at most kToolAnswerDepthLimit.
std::expected<json, std::string> parse_tool_answer(std::string_view text);

// As parse_json, but a key that occurs twice in one object (after unescaping) is refused with
// "repeated key `<key>`" (no position: the parser does not report one for keys). For the
// system's own files, where a repeated key means the file was not written by us; for the
// same reason a text that is not exactly one value (a byte-order mark before it, a NUL byte
// and more after it) is refused, though the library alone would read it.
std::expected<json, std::string> parse_json_unique_keys(std::string_view text);

// Where the byte offset `offset` of `text` lies, for the " at line L column C" of error
// texts: the line (1-based) and the number of bytes before it on that line.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// Lenient lookups for documents from outside (the plugin's design, a tool's output, its
// account files): a key that is missing, null or of another JSON type counts as absent, and
// so does every key of a value that is not an object. Nothing here throws.
//
// The member `key` of any type but null, or nullptr.
const json* member(const json& value, std::string_view key);
// The member as a text / list / object, or nullptr.
const std::string* text_member(const json& value, std::string_view key);
const json::array_t* list_member(const json& value, std::string_view key);
const json* object_member(const json& value, std::string_view key);
// The member as a 64-bit float (any JSON number), or absent.
std::optional<double> number_member(const json& value, std::string_view key);
// The member when it is a non-negative JSON integer, or absent (a negative, fractional or
// too large number is absent).
std::optional<std::uint64_t> unsigned_member(const json& value, std::string_view key);
// The member as a boolean (the text "true" or the number 1 do not count), or absent.
std::optional<bool> bool_member(const json& value, std::string_view key);

// The member's text, or `fallback`.
std::string_view text_or(const json& value, std::string_view key, std::string_view fallback);
// The member as a 64-bit float (any JSON number), or `fallback`.
double number_or(const json& value, std::string_view key, double fallback);
// True only for the JSON boolean true.
bool is_true(const json& value, std::string_view key);

}  // namespace ondrel::core
