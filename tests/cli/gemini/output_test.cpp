/*
 * Feeds literal tool output to two parsers and compares each whole result with an expected one.
 * The first takes a complete JSON document and gives back text, session id and model; the second
 * scans a session listing for a word shaped like an id. Both tests are tables run by one loop with
 * no fixture or shared state, so a rule is added or changed by editing a row. The loops use EXPECT
 * and stream the row's name, so one failing row is identified and the rest still run.
 */
#include <gtest/gtest.h>

#include "cli/gemini/gemini_output.h"
#include "cli/gemini/session_list.h"
#include "support/adapter_test.h"

namespace ondrel::cli::gemini {
namespace {

TEST(GeminiOutput, DocumentMembers) {
  // These inputs are variables because each appears twice in its row, as input and as expected
  // text: output that can't be used comes back unchanged. In `number_response` only the response
  // is unusable, so "s" and "m" are still picked up.
  const std::string trailing = R"({"response": "hi", "session_id": "s"} and more)";
  const std::string leading = R"(Note: {"response": "hi"})";
  const std::string number_response = R"({"response": 42, "session_id": "s", "stats": {"models": {"m": {}}}})";
  // In the tie row all three models have 5 candidates, and byte order puts "Z-model" before
  // "a-model" before "b-model", so the last one is expected. In the row of odd counts, -4, 2.5,
  // "9" and a missing count are all 0, which lets a plain 1 win; reading 2.5 or "9" as a number
  // would choose "c" or "d" instead.
  const OutputCase cases[] = {
      {"all members", "\n {\"response\": \"hi\", \"session_id\": \"s1\", \"stats\": {\"models\": "
                      "{\"gemini-pro\": {\"tokens\": {\"candidates\": 7}}}}}\n",
       {"hi", "s1", "gemini-pro"}},
      {"ties go to the name that sorts last",
       R"({"response": "r", "stats": {"models": {"b-model": {"tokens": {"candidates": 5}},
          "a-model": {"tokens": {"candidates": 5}}, "Z-model": {"tokens": {"candidates": 5}}}}})",
       {"r", std::nullopt, "b-model"}},
      {"the most candidates wins over the sort order",
       R"({"response": "r", "stats": {"models": {"a": {"tokens": {"candidates": 9}},
          "b": {"tokens": {"candidates": 3}}}}})",
       {"r", std::nullopt, "a"}},
      {"counts that are not unsigned integers count as 0",
       R"({"response": "r", "stats": {"models": {"a": {"tokens": {"candidates": 1}},
          "b": {"tokens": {"candidates": -4}}, "c": {"tokens": {"candidates": 2.5}},
          "d": {"tokens": {"candidates": "9"}}, "e": {}}}})",
       {"r", std::nullopt, "a"}},
      {"all counts 0: the last name", R"({"response": "r", "stats": {"models": {"x": 1, "y": null}}})",
       {"r", std::nullopt, "y"}},
      {"empty models", R"({"response": "r", "stats": {"models": {}}})", {"r", std::nullopt, std::nullopt}},
      {"models not an object", R"({"response": "r", "stats": {"models": ["a"]}})", {"r", std::nullopt, std::nullopt}},
      {"trailing text is not JSON", trailing, {trailing, std::nullopt, std::nullopt}},
      {"leading text is not JSON", leading, {leading, std::nullopt, std::nullopt}},
      {"response not text", number_response, {number_response, "s", "m"}},
      {"session id not text", R"({"response": "r", "session_id": 5})", {"r", std::nullopt, std::nullopt}},
      {"not an object", R"(["response"])", {R"(["response"])", std::nullopt, std::nullopt}},
      {"empty output", "", {"", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gemini_json_output(c.text), c.expected) << c.name;
}

// A word counts as an id once its edges are trimmed if it has at least 32 bytes and exactly four
// hyphens. Hex digits are not required, which is why an id with an accented letter in front is
// accepted whole.
TEST(GeminiSessionList, WordRules) {
  const std::string id = "0b8c2e8e-4a5f-4b7e-9d2c-1f3e5a7b9c0d";  // 36 bytes, four hyphens
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> expected;
  };
  // Lines and words have opposite priorities: the last line with an id wins, but within that line
  // the first fitting word does. A leading hyphen stays on the word and makes five, so it is
  // rejected. The junk rows each miss one condition: the ruler has too many hyphens, the long run
  // of "a" has one, and the last has four but is far too short.
  const Case cases[] = {
      {"brackets trimmed", "Available sessions:\n  1. Fix the login page (2 hours ago) [" + id + "]\n", id},
      {"the last line wins", "1. first [11111111-2222-3333-4444-555555555555]\n2. second [" + id + "]\n", id},
      {"the first word of a line wins", "x 11111111-2222-3333-4444-555555555555 " + id, "11111111-2222-3333-4444-555555555555"},
      {"31 bytes with four hyphens is skipped", "[0b8c2e8e-4a5f-4b7e-9d2c-1f3e5a7]", std::nullopt},
      {"32 bytes with four hyphens is enough", "0b8c2e8e-4a5f-4b7e-9d2c-1f3e5a7b", "0b8c2e8e-4a5f-4b7e-9d2c-1f3e5a7b"},
      {"five hyphens is skipped", "0b8c2e8e-4a5f-4b7e-9d2c-1f3e-5a7b9c0d", std::nullopt},
      {"hyphens at the edges are not trimmed", "-" + id, std::nullopt},
      {"quotes and punctuation trimmed", "id: \"" + id + "\",", id},
      {"non-ASCII punctuation trimmed", "\xC2\xAB" + id + "\xC2\xBB", id},
      {"letters of other scripts are kept", "\xC3\xA9" + id, "\xC3\xA9" + id},
      {"carriage returns dropped", "session " + id + "\r\n\r\n", id},
      {"non-breaking space separates words", "x\xC2\xA0" + id, id},
      {"junk lines yield no id", "No sessions found.\n----------------------------------------\n"
       "[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-b]\n\xEF\xBF\xBD----\n", std::nullopt},
      {"an id among junk lines below it", id + "\njunk -- -- -- --\n", id},
      {"empty listing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_session_id(c.listing), c.expected) << c.name;
}

}  // namespace
}  // namespace ondrel::cli::gemini
