#pragma once
// RFC 4648 base64 (standard alphabet). Decoding is strict: "=" padding to a multiple of
// four is required, no white space, and the unused bits of the last symbol must be zero.
// The error texts are part of what callers show, so they are fixed.

#include <expected>
#include <string>
#include <string_view>

namespace ondrel::core {

std::string base64_encode(std::string_view bytes);

// On failure the error is one of "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {count}", "Invalid last symbol {byte}, offset {offset}." or
// "Invalid padding".
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

}  // namespace ondrel::core
