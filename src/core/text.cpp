/*
 * Checks, repairs, cuts, lower-cases and escapes UTF-8 text. Repair and validation share one step,
 * valid_sequence, which gives either a length to advance by or the size of a broken part. Cutting
 * and counting look only at the top two bits of a byte, so they rely on valid input. Character
 * properties and lower-casing come from ICU, which takes lengths as int32_t, so texts passed there
 * must stay below 2 GiB.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ondrel::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Runs an ICU conversion into `out`, once more with the room it asked for when it had too
// little. Returns the length written.
template <typename Char, typename Convert>
int32_t convert_into(std::basic_string<Char>& out, Convert convert) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    // ICU functions return at once when handed a failing status, so without this reset the second
    // call would do nothing.
    status = U_ZERO_ERROR;
    length = convert(out.data(), static_cast<int32_t>(out.size()), status);
  }
  // An output that fits exactly, with no room for a terminating zero, gives only a warning, which
  // U_FAILURE lets pass.
  if (U_FAILURE(status)) throw std::runtime_error("ICU error " + std::to_string(static_cast<int>(status)));
  out.resize(static_cast<std::size_t>(length));
  return length;
}

// Length of the valid sequence starting at i, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone; later bytes may be anything from 80 to BF. They
  // are narrowed after E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and
  // after F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or F5 and
    // above: none can start a sequence, so one byte is replaced alone.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
  }
  if (k > need) return need + 1;
  // k counts the lead byte and the continuation bytes accepted, so it is at least 1 and callers
  // always move on. For E2 82 41 it is 2: the pair becomes one replacement and the "A" is kept.
  bad = k;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::size_t i = 0;
  // Fast path: find the first problem; most tool output is valid.
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, i, bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they are plain ASCII, as most tool output is.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask picks the top bit of each of the eight bytes, so the test does not depend on byte
      // order.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The inner loop can stop exactly at the end, where valid_sequence would read past the text.
    if (i == s.size()) break;
    std::size_t bad = 0;
    std::size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character. "aé" (61 C3 A9) with max_bytes 2 sees A9, steps back to C3 and returns "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_unicode_white_space(int32_t c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_unicode_alphanumeric(int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t skip_unicode_whitespace(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = static_cast<int32_t>(from);
  while (i < len) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // Ill-formed bytes decode to a negative value and end the scan. `i` has not moved yet, so the
    // offset returned is where this character starts.
    if (!is_unicode_white_space(c)) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t start = static_cast<int32_t>(skip_unicode_whitespace(text, 0));
  int32_t end = static_cast<int32_t>(text.size());
  // For a text of white space alone `start` is already the end, so the loop is skipped and the
  // result is empty.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (!is_unicode_white_space(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string to_lower_unicode(std::string_view text) {
  // UTF-16 as ICU's UnicodeString::fromUTF8 makes it: each ill-formed part becomes U+FFFD, and
  // no text grows in units beyond its bytes.
  std::u16string wide(text.size(), u'\0');
  convert_into(wide, [&](UChar* to, int32_t room, UErrorCode& status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(to, room, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    return length;
  });
  // The root locale ("") gives the language-neutral full mapping (U+0130 -> "i\u0307", final sigma).
  std::u16string lower(wide.size(), u'\0');
  // Lower-casing can lengthen the text: U+0130 alone is one unit but needs two, so the first call
  // overflows and convert_into repeats it with room for two.
  convert_into(lower, [&](UChar* to, int32_t room, UErrorCode& status) {
    return u_strToLower(to, room, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  });
  // One UTF-16 unit needs at most three bytes, and a surrogate pair four for its two units, so
  // this room suffices. For U+0130 above, six bytes are set aside and cut to the three written.
  std::string out(lower.size() * 3, '\0');
  convert_into(out, [&](char* to, int32_t room, UErrorCode& status) {
    int32_t length = 0;
    u_strToUTF8WithSub(to, room, &length, lower.data(), static_cast<int32_t>(lower.size()), 0xFFFD, nullptr, &status);
    return length;
  });
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    // Every character has exactly one byte that is not a continuation byte, so "aé" counts 2 for
    // its three bytes.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested on the lead byte of the next character, so the cut falls after the whole of the last
    // one wanted. "aéb" with count 2 stops at offset 3, and count 0 gives an empty view.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
      }
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      char buf[10];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Backslashes are doubled here, unlike in escape_controls, so an escape can be told from the same
// characters in the text. Bytes from 80 up pass through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void append_growing(std::string& text, std::string_view piece) {
  // Below this, doubling costs little and the room it leaves is small.
  constexpr std::size_t kLongText = 1 << 20;
  const std::size_t needed = text.size() + piece.size();
  // A full text of 1 MiB given a short piece gets room for 4 MiB; a piece too long even for that
  // gets exactly what is needed. The reserve may move the buffer before the append, so `piece`
  // must not point into `text`.
  if (needed > text.capacity() && text.size() >= kLongText) text.reserve(std::max(needed, 4 * text.size()));
  text.append(piece);
}

}  // namespace ondrel::core
