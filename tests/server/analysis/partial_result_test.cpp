#include "server/analysis/partial_result.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/common/json_extract.h"
#include "core/log.h"
#include "support/temp_home.h"

namespace ondrel::server {
namespace {

TEST(PartialResult, SalvagesOnlyCompletePieces) {
  const std::string big_score(400, '9');
  struct Case {
    const char* name;
    std::string text;
    std::string partial;  // compact JSON, or empty for absent
  };
  const Case cases[] = {
      {"unfinished journey only", R"({"journey": {"steps": [{"a": 1},)", ""},
      {"finished score", R"({"overallScore": 85,)", R"({"overallScore":85.0})"},
      {"score still growing at the end", R"({"overallScore": 85)", ""},
      {"score beyond double range is null", "{\"overallScore\": " + big_score + ",", R"({"overallScore":null})"},
      {"negative score is never salvaged", R"({"overallScore": -5,)", ""},
      {"two points do not parse", R"({"overallScore": 1.2.3,)", ""},
      {"complete insights before an unfinished one", R"({"insights": [{"a": 1}, {"b": 2}, {"c":)",
       R"({"insights":[{"a":1},{"b":2}]})"},
      {"malformed element skipped", R"({"insights": [{"a": 1}, {"b" 2}, {"c": 3}])",
       R"({"insights":[{"a":1},{"c":3}]})"},
      {"braces and escaped quotes inside strings", R"({"insights": [{"t": "a } b { \" }"}, {"u": 1}])",
       R"({"insights":[{"t":"a } b { \" }"},{"u":1}]})"},
      {"string element stops the array", R"({"insights": [{"a": 1}, "x", {"b": 2}])", R"({"insights":[{"a":1}]})"},
      {"journey rule takes the first brace after its key", R"({"journey": null, "flowSummary": {"title": "t"}})",
       R"({"flowSummary":{"title":"t"},"journey":{"title":"t"}})"},
      {"a value equal to the key is passed over", R"({"label": "journey", "journey": {"a": 1}})",
       R"({"journey":{"a":1}})"},
      {"unicode white space before the colon", "{\"journey\"\xE3\x80\x80: {\"a\": 1}}", R"({"journey":{"a":1}})"},
      {"tagged fence start, members in any order",
       "Sure\n```json\n{\"overallScore\": 7.5, \"flowSummary\": {\"x\": 1}, \"insights\": [",
       R"({"flowSummary":{"x":1},"overallScore":7.5})"},
      {"neither fence nor brace", "just prose, no json", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = try_extract_partial_result(c.text);
    if (c.partial.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->dump();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->dump(), c.partial) << c.name;
    }
  }
}

TEST(PartialResult, MalformedElementIsLoggedWithItsCursor) {
  testing::TempHome home;
  const auto log_path = home.path() / "test.log";
  ASSERT_TRUE(core::open_log_file(log_path));
  try_extract_partial_result(R"({"insights": [{"a": 1}, {"b" 2}, {"c": 3}])");
  core::close_log_file();
  std::ifstream in(log_path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} \\[WARN\\] \\[partial-array\\] skipping malformed element near cursor 10\n"));
}

// What the job store holds after a run of partial results: each one's members replace the
// stored ones, members it lacks stay (the store's merge).
void merge_into(json& stored, const json& partial) {
  for (const auto& [key, value] : partial.items()) stored[key] = value;
}

// Growing the answer a few bytes at a time, the scanner's result equals the one-shot salvage
// of every prefix, and what it reports per scan (members found, insights to append, or a
// restart) leaves the store as storing the one-shot result of every prefix would.
TEST(PartialResultScanner, GrowingTextGivesTheOneShotResultOfEveryPrefix) {
  const std::string texts[] = {
      "Sure.\n```json\n{\"journey\"\xE3\x80\x80: {\"steps\": [{\"t\": \"a } b { \\\" }\"}]}, \"flowSummary\": {\"x\": 1},"
      " \"overallScore\": 72.5, \"insights\": [{\"a\": 1}, {\"b\" 2}, {\"c\": \"}\"},\n {\"d\": [1, 2]}, \"x\", {\"e\": 5}]}\n```",
      // A first brace, then a tagged fence further on: the region moves to the fence.
      "{\"journey\": {\"early\": true}, \"insights\": [{\"a\": 1}]} and again ```json {\"journey\": {\"late\": 1},"
      " \"overallScore\": 9, \"insights\": [{\"z\": 2}",
      // A key cut at the end, and a score whose digits go on.
      "{\"label\": \"journey\", \"overallScore\": 123456, \"journey\" : {\"a\": {\"b\": {}}}, \"flowSummary\": null}",
  };
  for (const auto& text : texts) {
    for (std::size_t step : {1u, 3u, 17u}) {
      PartialResultScanner scanner;
      json stored = json::object();    // by the scanner's reports
      json expected = json::object();  // by the one-shot results of every prefix
      for (std::size_t end = 0; end <= text.size(); end = end == text.size() ? end + 1 : std::min(text.size(), end + step)) {
        const std::string_view prefix = std::string_view(text).substr(0, end);
        auto found = scanner.scan(prefix);
        auto one_shot = try_extract_partial_result(prefix);
        ASSERT_EQ(scanner.result(prefix), one_shot) << "step " << step << " at " << end << " of: " << text;
        if (one_shot) merge_into(expected, *one_shot);
        if (found.restarted) {
          if (auto all = scanner.result(prefix)) merge_into(stored, *all);
        } else {
          merge_into(stored, found.members);
          if (found.insights_begin && !found.new_insights.empty()) stored["insights"] = json::array();
          for (auto& item : found.new_insights) stored["insights"].push_back(item);
        }
        ASSERT_EQ(stored, expected) << "step " << step << " at " << end << " of: " << text;
      }
    }
  }
}

TEST(PartialResultScanner, ResetStartsOverOnARewrittenAnswer) {
  PartialResultScanner scanner;
  EXPECT_TRUE(scanner.scan(R"({"insights": [{"a": 1}, )").new_insights.size() == 1);
  scanner.reset();
  const std::string_view rewritten = R"({"overallScore": 3,)";
  auto found = scanner.scan(rewritten);
  EXPECT_TRUE(found.restarted);
  EXPECT_EQ(scanner.result(rewritten), json::parse(R"({"overallScore": 3.0})"));
}

// A scanner told which pieces its receiver keeps finds only those, also after a reset.
TEST(PartialResultScanner, ReadsOnlyTheWantedPieces) {
  const std::string text = R"({"journey": {"a": 1}, "flowSummary": {"b": 2}, "overallScore": 7, "insights": [{"c": 3}]})";
  const json all = *try_extract_partial_result(text);
  const std::vector<std::vector<std::string>> key_sets = {{"insights"}, {"journey", "flowSummary", "overallScore"}, {}};
  for (const auto& keys : key_sets) {
    json expected = json::object();
    for (const auto& key : keys) expected[key] = all[key];
    PartialResultScanner scanner(keys);
    for (int round = 0; round < 2; ++round) {
      auto found = scanner.scan(text);
      // After the reset the scan reports a restart, and result() holds everything.
      if (round == 0) {
        EXPECT_EQ(found.new_insights.empty(), expected.find("insights") == expected.end());
      }
      EXPECT_EQ(found.restarted, round == 1);
      if (expected.empty()) {
        EXPECT_FALSE(scanner.result(text).has_value());
      } else {
        EXPECT_EQ(scanner.result(text), expected);
      }
      scanner.reset();
    }
  }
}

// A 10 MiB answer streamed in 64 KiB snapshots: every call must stay one linear pass, so the
// pieces are found however large the text grows. (Timing lives in the benchmark, not here.)
TEST(PartialResult, LargeGrowingAnswer) {
  std::string text = R"({"journey": {"steps": []}, "insights": [)";
  const std::string element = R"({"title": "x", "detail": ")" + std::string(1000, 'd') + R"("},)";
  std::size_t elements = 0;
  for (; text.size() < 10u * 1024 * 1024; ++elements) text += element;
  std::size_t last_count = 0;
  for (std::size_t end = 64 * 1024; end <= text.size(); end += 1024 * 1024) {
    auto partial = try_extract_partial_result(std::string_view(text).substr(0, end));
    ASSERT_TRUE(partial.has_value());
    const std::size_t count = (*partial)["insights"].size();
    EXPECT_GE(count, last_count);
    last_count = count;
  }
  EXPECT_GT(last_count, 9000u);
  text.back() = ']';
  text += "}";
  auto whole = cli::common::extract_json(text);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["insights"].size(), elements);
}

}  // namespace
}  // namespace ondrel::server
