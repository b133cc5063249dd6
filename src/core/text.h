#pragma once
// UTF-8 text helpers shared by every subsystem. All take and return UTF-8 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::core {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule). Valid input is returned
// unchanged, in one pass.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
// Input is expected to be valid UTF-8.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Whether a code point has the Unicode White_Space property; false for a negative one (what
// ICU's decoders give for ill-formed UTF-8).
bool is_unicode_white_space(std::int32_t c);

// Whether a code point is Alphabetic or a number of the categories Nd, Nl, No; false for a
// negative one.
bool is_unicode_alphanumeric(std::int32_t c);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// Byte offset of the first character at or after `from` without the White_Space property
// (text.size() when there is none). Scans forward only.
std::size_t skip_unicode_whitespace(std::string_view text, std::size_t from);

// Full Unicode lower-casing (special casings included), locale independent.
std::string to_lower_unicode(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Escapes control characters (C0, DEL, C1) so a client-supplied text cannot forge log lines.
std::string escape_controls(std::string_view text);

// text += piece, for a text that may grow to megabytes a piece at a time (a tool's answer,
// a long output line): a long text that runs out of room is given four times its length, not
// twice, so that it is copied, and its pages touched anew, half as often; room never written
// stays address space only.
void append_growing(std::string& text, std::string_view piece);

// The text in double quotes as a debug print writes it: backslash escapes for quotes,
// backslashes and control characters ("\n", "\0", "\u{1b}"), e.g. for Some("ko") in logs.
std::string debug_quoted(std::string_view text);

}  // namespace ondrel::core
