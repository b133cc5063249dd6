/*
 * Feeds the text helpers short UTF-8 strings written as bytes and compares the exact bytes,
 * offsets or counts that come back. The cases cluster where bytes and characters part ways:
 * multi-byte, cut-off and ill-formed sequences. The character property checks take ICU as the
 * reference for every code below U+0080 and fixed expectations for a few beyond it.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace ondrel::core {
namespace {

// A cut-off sequence that was valid so far becomes one replacement: E2 82 gives one. Where the
// second byte is already out of range, each byte gets its own: ED allows only 80 to 9F next, so ED
// A0 80 gives three.
TEST(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split after an escape because a hex escape would otherwise swallow a
  // following b or A as another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                      // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                  // truncated emoji
      {"\xC0\xAF", R + R},                  // overlong: each byte replaced
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// The limit is in bytes, and a character that does not fit whole is dropped: the last one fills
// bytes 2 to 4, so limits 3 and 4 both fall back to 2.
TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  std::string s = "ab\xEA\xB0\x80";  // "ab가"
  EXPECT_EQ(cut_at_char_boundary(s, 5), s);
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 2), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 0), "");
}

TEST(TrimUnicodeWhitespace, TrimsWhiteSpacePropertyOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80hi\xC2\xA0"), "hi");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bhi"), "\xE2\x80\x8Bhi");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("x\xE2\x80\xA8"), "x");          // line separator, found backwards
  EXPECT_EQ(trim_unicode_whitespace("hi \x80"), "hi \x80");          // an ill-formed end stays
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85hi\xE3\x80"), "hi\xE3\x80");  // NEL; a cut-off end stays
}

// Below U+0080 the answers are the code's own and must be ICU's; beyond it they are ICU's.
TEST(UnicodeProperties, WhiteSpaceAndAlphanumericAsIcuHasThem) {
  for (int32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_unicode_white_space(c), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << c;
    const int8_t type = u_charType(c);
    // Alphanumeric means alphabetic or of any of the three number categories, which is why the
    // superscript two and the Roman numeral below count.
    const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                              type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    EXPECT_EQ(is_unicode_alphanumeric(c), alphanumeric) << c;
  }
  struct Case {
    int32_t code;
    bool white_space, alphanumeric;
  };
  const Case cases[] = {
      {0x85, true, false},     {0xA0, true, false},      {0x3000, true, false},  // NEL, NBSP, ideographic
      {0x200B, false, false},  {0xE9, false, true},      {0xB2, false, true},    // zero-width space, é, ²
      {0x216B, false, true},   {0x663, false, true},     {0x1F600, false, false},  // Ⅻ, Arabic-Indic 3, 😀
      {-1, false, false},  // what a decoder gives for ill-formed input
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unicode_white_space(c.code), c.white_space) << c.code;
    EXPECT_EQ(is_unicode_alphanumeric(c.code), c.alphanumeric) << c.code;
  }
}

TEST(SkipUnicodeWhitespace, ScansForwardFromOffset) {
  // The result is an offset into the whole string, not a length: 2, then a space, a tab and a
  // three-byte space, gives 7.
  EXPECT_EQ(skip_unicode_whitespace("ab \t\xE3\x80\x80:", 2), 7u);
  EXPECT_EQ(skip_unicode_whitespace("ab", 2), 2u);
  EXPECT_EQ(skip_unicode_whitespace("a  ", 1), 3u);
  EXPECT_EQ(skip_unicode_whitespace("\xE2\x80\x8B:", 0), 0u);
}

TEST(ToLowerUnicode, FullMapping) {
  EXPECT_EQ(to_lower_unicode("Sign UP"), "sign up");
  EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                  // İ -> i + combining dot
  EXPECT_EQ(count_scalars("\xC4\xB0"), 1u);
  EXPECT_EQ(count_scalars(to_lower_unicode("\xC4\xB0")), 2u);
  // The same capital sigma lowers differently at the end of a word, so the mapping needs its
  // neighbours and cannot go character by character.
  EXPECT_EQ(to_lower_unicode("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
  EXPECT_EQ(to_lower_unicode("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");                  // Deseret, beyond U+FFFF
  EXPECT_EQ(to_lower_unicode("A\xFF\xC3\x89\xE2\x82"), "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");  // ill-formed: U+FFFD
  // Each character grows from two bytes to three, so 2000 bytes become 3000.
  std::string dotted, lowered;  // grows beyond the room first given
  for (int i = 0; i < 1000; ++i) {
    dotted += "\xC4\xB0";
    lowered += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower_unicode(dotted), lowered);
}

// The string has 4 characters in 9 bytes (1, 3, 4 and 1), so the first three take 8 bytes. A count
// past the end gives the whole string.
TEST(FirstScalars, CountsCharactersNotBytes) {
  const std::string s = "a\xEA\xB0\x80\xF0\x9F\x98\x80z";  // "a가😀z"
  EXPECT_EQ(first_scalars(s, 0), "");
  EXPECT_EQ(first_scalars(s, 2), "a\xEA\xB0\x80");
  EXPECT_EQ(first_scalars(s, 3), "a\xEA\xB0\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalars(s, 4), s);
  EXPECT_EQ(first_scalars(s, 99), s);
}

TEST(EscapeControls, KeepsLinesWhole) {
  EXPECT_EQ(escape_controls("a\nb\x1b[31m"), "a\\nb\\x1b[31m");
  // U+0085 is a control stored as two bytes, so it has to be recognised as a character, not byte
  // by byte.
  EXPECT_EQ(escape_controls("\xC2\x85x"), "\\u0085x");
  EXPECT_EQ(escape_controls("\xEA\xB0\x80"), "\xEA\xB0\x80");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("ko"), "\"ko\"");
  // The explicit length of 9 keeps the bytes from the NUL onwards, where a plain literal would end
  // the view.
  EXPECT_EQ(debug_quoted(std::string_view("a\"b\\c\n\0\x1b\x7f", 9)), "\"a\\\"b\\\\c\\n\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xEA\xB0\x80"), "\"\xEA\xB0\x80\"");
}

}  // namespace
}  // namespace ondrel::core
