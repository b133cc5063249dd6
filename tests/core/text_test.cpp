#include "core/text.h"

#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

TEST(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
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
}

TEST(SkipUnicodeWhitespace, ScansForwardFromOffset) {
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
}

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
  EXPECT_EQ(escape_controls("\xC2\x85x"), "\\u0085x");
  EXPECT_EQ(escape_controls("\xEA\xB0\x80"), "\xEA\xB0\x80");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("ko"), "\"ko\"");
  EXPECT_EQ(debug_quoted(std::string_view("a\"b\\c\n\0\x1b\x7f", 9)), "\"a\\\"b\\\\c\\n\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xEA\xB0\x80"), "\"\xEA\xB0\x80\"");
}

}  // namespace
}  // namespace ondrel::core
