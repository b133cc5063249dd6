#pragma once
// The project's one JSON convention: nlohmann::json (object keys sorted in byte order) for
// generic values, nlohmann::ordered_json for records whose member order is fixed. Every dump
// goes through here so that invalid UTF-8 never throws.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondrel {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace ondrel

namespace ondrel::core {

// Maximum nesting of outside input; deeper documents are refused.
inline constexpr int kJsonDepthLimit = 128;

// Compact (indent < 0) or pretty dump; invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const json& value, int indent = -1);
std::string dump(const ordered_json& value, int indent = -1);

// Parses outside input: one JSON value, white space around it allowed, nesting at most
// kJsonDepthLimit. The error is "<problem> at line L column C".
std::expected<json, std::string> parse_json(std::string_view text);
std::expected<ordered_json, std::string> parse_ordered_json(std::string_view text);

// As parse_json, but a key that occurs twice in one object (after unescaping) is refused with
// "repeated key `<key>`" (no position: the parser does not report one for keys). For the
// system's own files, where a repeated key means the file was not written by us.
std::expected<json, std::string> parse_json_unique_keys(std::string_view text);

// The JSON type name used in error texts ("string", "integer", "map", ...).
std::string json_kind(const json& value);

}  // namespace ondrel::core
