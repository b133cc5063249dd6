/*
 * Checks how JSON is found inside free text, both in finished output and while it is still
 * arriving. extract_json handles a complete text, and the find functions answer single questions
 * about keys and braces. The resumable scans keep their position between calls and must be given
 * the whole text so far, not just the new bytes. Their results are compared with the one-shot
 * functions on the same prefix.
 */
#include "cli/common/json_extract.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ondrel::cli::common {
namespace {

TEST(ExtractJson, Rules) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // compact JSON, or empty when an error is expected
    std::string error;  // exact error, or the prefix when it ends in ": "
  };
  // A closed tagged fence is final: if its content does not parse, the braces after it are not
  // tried. An unclosed one falls through. The brace rule runs from the first "{" to the last "}",
  // so two separate objects with words between them form one span that fails to parse.
  const Case cases[] = {
      {"tagged fence amid remarks", "Here you go:\n```json\n{\"a\": 1}\n```\nHope it helps {x}", R"({"a":1})", ""},
      {"upper-case tag: plain fence skips the tag line", "```JSON\n{\"a\": 2}\n```", R"({"a":2})", ""},
      {"unclosed tagged fence falls through to braces", "```json\n{\"a\": 3}", R"({"a":3})", ""},
      {"plain fence without a line feed", "```{\"a\": 4}```", R"({"a":4})", ""},
      {"outermost braces", "before {\"a\": {\"b\": 2}} after", R"({"a":{"b":2}})", ""},
      {"no braces", "no json here", "", "No JSON found in output"},
      {"closing brace before opening brace", "} and then {", "", "No JSON found in output"},
      {"empty text", "", "", "No JSON found in output"},
      {"tagged fence around non-JSON stops there", "```json\nnot json\n```\n{\"a\": 1}", "", "JSON parse error: "},
      {"braces around non-JSON", "{\"a\": 1} trailing {\"b\"}", "", "JSON parse error: "},
  };
  for (const auto& c : cases) {
    auto got = extract_json(c.text);
    if (!c.value.empty()) {
      // error() is evaluated only if the assertion fails, when there is an error to read.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->dump(), c.value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(got.error(), ::testing::StartsWith(c.error)) << c.name;
        // MatchesRegex has to match the entire message, so the position must stand at its very
        // end.
        EXPECT_THAT(got.error(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.name;
      } else {
        EXPECT_EQ(got.error(), c.error) << c.name;
      }
    }
  }
}

TEST(JsonScanners, KeyAndBraceEdges) {
  // The first "a" has no colon after it and is passed over; the second starts at index 4, and the
  // space before its colon is allowed.
  EXPECT_EQ(find_key(R"("a" "a" : 1)", "\"a\""), 4u);
  EXPECT_FALSE(find_key(R"("a" "a")", "\"a\"").has_value());
  EXPECT_FALSE(find_matching_brace(" {}").has_value());
  // Braces inside strings do not count. The two backslashes are one escaped backslash, so the next
  // quote ends the string, and the brace closing the outer object is at index 28.
  EXPECT_EQ(find_matching_brace(R"({"x": "}\\", "y": {"z": "{"}} tail)"), 28u);
  EXPECT_FALSE(find_matching_brace(R"({"x": "\"}")").has_value());
  EXPECT_FALSE(extract_object_field(R"("k": {"a": })", "\"k\"").has_value());  // complete but not JSON
}


// Each resumable scan, fed a text a few bytes at a time, ends with what the one-shot reading
// of the whole text gives, and a piece is reported once, by the advance that completed it.
TEST(JsonScanners, ResumableScansMatchTheOneShotReading) {
  // The text holds traps: "k" first as a value, a three-byte wide space before the colon, a brace
  // and an escaped quote inside a string, and a later "k" that must not replace the first.
  const std::string text =
      "Sure {\"label\": \"k\", \"k\"\xE3\x80\x80: {\"a\": \"} {\\\" \"}, \"n\": 12.5, \"list\": [{\"x\": 1}, {\"y\" 2},\n"
      " {\"z\": {}}, 7, {\"w\": 0}]} and ```json {\"k\": {\"late\": 1}}";
  for (std::size_t step : {1u, 5u, 64u}) {
    JsonStartSearch start;
    ObjectFieldScan object("\"k\"", 0);
    NumberFieldScan number("\"n\"", 0);
    ObjectListFieldScan list("\"list\"", 0);
    int objects_reported = 0;
    json::array_t listed;
    // The last step is cut to the text's length, and one more increment ends the loop: 10 bytes in
    // steps of 4 give prefixes of 0, 4, 8 and 10.
    for (std::size_t end = 0; end <= text.size(); end = end == text.size() ? end + 1 : std::min(text.size(), end + step)) {
      const std::string_view prefix = std::string_view(text).substr(0, end);
      auto at = start.advance(prefix);
      const auto brace = prefix.find('{');
      const auto fence = prefix.find("```json");
      // A tagged fence outranks an earlier brace, so the reported start can move as text arrives.
      // The 7 below is the length of the fence with its tag.
      if (fence != std::string_view::npos) {
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->offset, fence + 7);
        EXPECT_TRUE(at->fenced);
      } else if (brace != std::string_view::npos) {
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->offset, brace);
        EXPECT_FALSE(at->fenced);
      } else {
        EXPECT_FALSE(at.has_value());
      }
      if (object.advance(prefix)) ++objects_reported;
      // Compared at each prefix, so a value reported too early fails as well.
      EXPECT_EQ(object.value(), extract_object_field(prefix, "\"k\"")) << "step " << step << " at " << end;
      (void)number.advance(prefix);
      list.advance(prefix, listed);
    }
    EXPECT_EQ(objects_reported, 1);
    EXPECT_EQ(object.value(), json::parse(R"({"a": "} {\" "})"));
    // With one-byte steps the digits arrive singly, and the scan must not settle on 1 or 12.
    EXPECT_EQ(number.value(), json(12.5));
    // The malformed {"y" 2} is skipped, but the bare 7 ends the list, so {"w": 0} is not reported.
    EXPECT_EQ(json(listed), json::parse(R"([{"x": 1}, {"z": {}}])"));
    EXPECT_EQ(json(list.list(text)), json(listed));
  }
}

}  // namespace
}  // namespace ondrel::cli::common
