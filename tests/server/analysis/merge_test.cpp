/*
 * Tests the merge of the two answers and the marker data that goes with the result. The journey
 * answer and the insights answer are first merged as JSON values, with small builders feeding a
 * table of step-matching cases. The same merge made from the answer's raw text is then held
 * against the merge by value, both for its output bytes and for its error texts, so the first
 * group of tests fixes the behaviour that the second relies on. The last tests turn imported
 * frames into a map from id to name, and that map with numbered markers into the positions list.
 * The tests share no state and can run in any order.
 */
#include "server/analysis/merge.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cli/common/json_extract.h"
#include "core/json.h"
#include "prompt/prompts.h"

namespace ondrel::server {
namespace {

json steps_of(std::initializer_list<const char*> names) {
  // Set up as an array so that an empty list of names gives "steps": [] and not null.
  json steps = json::array();
  for (const char* name : names) steps.push_back({{"step", name}});
  return {{"journey", {{"flow", "f"}, {"steps", steps}}}};
}

// The index the merge gives an insight naming `wanted` against `journey`.
json index_for(const json& journey, const json& wanted) {
  json insight = {{"problem", "p"}};
  // A discarded value stands for "leave the member out", because every real JSON value, null and 0
  // included, could itself be a journeyStep to test.
  if (!wanted.is_discarded()) insight["journeyStep"] = wanted;
  // The inner braces make a list of one insight, which is why the result is read at position 0.
  // Since at() throws on a missing member, a merge that wrote no index cannot pass for one that
  // wrote null.
  const json merged = merge_journey_insights(journey, {{"insights", {insight}}});
  return merged.at("insights").at(0).at("journeyStepIndex");
}

// The insight names the second step, so its journeyStep gives way to journeyStepIndex 1.
TEST(MergeJourneyInsights, ReferenceExample) {
  const json journey = json::parse(R"({"journey": {"flow": "예약", "steps": [{"step": "검색"}, {"step": "결제"}]},
                                       "overallScore": 70})");
  const json insights = json::parse(R"({"insights": [{"journeyStep": "결제", "problem": "p"}]})");
  const json merged = merge_journey_insights(journey, insights);
  EXPECT_EQ(merged, json::parse(R"({"insights": [{"journeyStepIndex": 1, "problem": "p"}],
      "journey": {"flow": "예약", "steps": [{"step": "검색"}, {"step": "결제"}]}, "overallScore": 70})"));
  // A member the journey answer lacks stays absent from the result; it is not filled in as null.
  EXPECT_FALSE(merged.contains("flowSummary"));
  // Comparing with 1 would accept a signed or a floating number too, so the stored number type is
  // checked by itself.
  EXPECT_TRUE(merged["insights"][0]["journeyStepIndex"].is_number_unsigned());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. It
  // fixes the written order of the keys: "insights" opens the object, and the index comes before
  // "problem".
  EXPECT_EQ(core::dump(merged).rfind("{\"insights\":[{\"journeyStepIndex\":1,\"problem\":\"p\"}],", 0), 0u);
}

// Matching goes from strict to loose: an exact name anywhere beats an earlier match that ignores
// case, and within one pass the earlier step wins. Last comes containment in either direction, if
// the shorter text is a large enough share of the longer. The rows put that limit above 7/15 and
// at or below 4/5: "abcd" in a name of five characters matches, though by UTF-8 bytes it would be
// just 4 of 7. "payments" is 8 of 30 characters in the first name, so the search goes on to
// "Payment", 7 of 8, and gives 1.
TEST(MergeJourneyInsights, StepMatchingTable) {
  const json none = json(json::value_t::discarded);
  struct Case {
    const char* what;
    json journey;
    json wanted;
    // Null means no step matched. The number counts the steps that have a text "step", not places
    // in the raw list: with three unusable entries between "A" and "B", "B" is 1 and not 4.
    json index;
  } cases[] = {
      {"exact", steps_of({"Search", "Pay"}), "Pay", 1},
      {"letter case", steps_of({"Search", "Pay"}), "PAY", 1},
      {"full Unicode lower case", steps_of({"Start", "\u00c9TAPE \u03a3"}), "\u00e9tape \u03c3", 1},
      {"earlier wins in one pass", steps_of({"PAY", "Pay"}), "pay", 0},
      {"exact beats an earlier case match", steps_of({"Pay now", "pay now"}), "pay now", 1},
      {"8 in 9 characters", steps_of({"x", "abcdefghi"}), "bcdefghi", 1},
      {"9 contains 8", steps_of({"bcdefghi"}), "abcdefghi", 0},
      {"7 in 15 characters", steps_of({"abcdefghijklmno"}), "abcdefg", nullptr},
      {"lengths count scalars, not bytes", steps_of({"abcd\uac00"}), "abcd", 0},
      {"Korean containment", steps_of({"\uc77c\uc815 \uc785\ub825\ud558\uae30"}), "\uc77c\uc815 \uc785\ub825\ud558", 0},
      {"short containment does not end the search",
       steps_of({"Payments and confirmation page", "Payment"}), "payments", 1},
      {"no match", steps_of({"Search", "Pay"}), "Browse", nullptr},
      {"empty text matches an empty name", steps_of({"A", ""}), "", 1},
      {"empty text matches nothing else", steps_of({"A", "B"}), "", nullptr},
      {"no journeyStep", steps_of({"A"}), none, nullptr},
      {"numeric journeyStep", steps_of({"A"}), 0, nullptr},
      {"no steps", steps_of({}), "A", nullptr},
      {"steps without a text step are skipped",
       json::parse(R"({"journey": {"steps": [{"step": "A"}, {"name": "x"}, 5, {"step": 3}, {"step": "B"}]}})"), "B", 1},
      {"steps not a list", json::parse(R"({"journey": {"steps": {"step": "A"}}})"), "A", nullptr},
      {"journey output not an object", json::array({"A"}), "A", nullptr},
  };
  // The row's label is added to a failure, and EXPECT lets the remaining rows run after one fails.
  for (const Case& c : cases) EXPECT_EQ(index_for(c.journey, c.wanted), c.index) << c.what;
}

// A missing insights member, or an answer that is no object, becomes an empty list. A member that
// is present but not a list passes through unchanged, so an object there keeps its journeyStep.
TEST(MergeJourneyInsights, ShapesOfTheInsightsValue) {
  const json journey = steps_of({"A"});
  EXPECT_EQ(merge_journey_insights(journey, json::object())["insights"], json::array());
  EXPECT_EQ(merge_journey_insights(journey, "text")["insights"], json::array());
  const json object = {{"journeyStep", "A"}};
  EXPECT_EQ(merge_journey_insights(journey, {{"insights", object}})["insights"], object);
  const json with_null = merge_journey_insights(journey, json::parse(R"({"insights": null})"));
  // This has to stop the test on failure, because reading a missing key from a const json object
  // is undefined behaviour.
  ASSERT_TRUE(with_null.contains("insights"));
  EXPECT_TRUE(with_null["insights"].is_null());

  // Items that are not objects keep their place in the list. An index the tool wrote itself is
  // never trusted: 9 is replaced by the matched 0, and the 0 beside a numeric journeyStep becomes
  // null.
  const json merged = merge_journey_insights(
      journey, json::parse(R"({"insights": [7, "s", {"journeyStep": "A", "journeyStepIndex": 9, "x": 1},
                                            {"journeyStep": 3, "journeyStepIndex": 0}]})"));
  EXPECT_EQ(merged["insights"], json::parse(R"([7, "s", {"journeyStepIndex": 0, "x": 1},
                                                {"journeyStepIndex": null}])"));
}

// The three known journey members are taken over whatever their type, while "extra" is dropped.
// With "journey" null there are no steps to match, so the insight's index is null.
TEST(MergeJourneyInsights, CopiesTheJourneyMembersAsTheyAre) {
  const json journey = json::parse(R"({"journey": null, "flowSummary": "odd", "overallScore": 55.5, "extra": 1})");
  const json merged = merge_journey_insights(journey, json::parse(R"({"insights": [{"journeyStep": "A"}]})"));
  EXPECT_EQ(merged, json::parse(R"({"journey": null, "flowSummary": "odd", "overallScore": 55.5,
                                    "insights": [{"journeyStepIndex": null}]})"));
  // A journey answer that is not an object adds no members, and the insights list is still
  // written.
  const json only_insights = merge_journey_insights(json(5), json::object());
  EXPECT_EQ(only_insights, json::parse(R"({"insights": []})"));
}

// The merge by value, as the result was made before it was read off the answer's text.
std::expected<std::string, std::string> merged_by_value(const json& journey, std::string_view answer) {
  auto parsed = cli::common::extract_json(answer);
  // The parse error is handed on unchanged, so comparing two results also compares the wording of
  // their errors.
  if (!parsed) return std::unexpected(parsed.error());
  return core::dump(merge_journey_insights(journey, std::move(*parsed)));
}

// Runs the text road alone, so that a test can tell whether it took the answer. The result is
// empty when no JSON text is found or when the merge off the text declines it.
std::optional<std::string> off_text(const json& journey, std::string_view answer) {
  const auto text = cli::common::json_text(answer);
  if (!text) return std::nullopt;
  return merge_journey_insights_off_text(journey, *text);
}

// Every answer gives the bytes the merge by value gives; the text road takes every answer the
// reader takes and leaves the rest to the parse.
TEST(MergeJourneyInsightsText, SameBytesAsTheMergeByValue) {
  // The steps give "Search" index 0 and "Pay now" index 1, and "extra" is there to show that
  // unknown members stay out of the text as well.
  const json journey = json::parse(R"({"journey": {"flow": "f", "steps": [{"step": "Search"}, {"step": "Pay now"}]},
      "flowSummary": {"title": "t", "description": "d"}, "overallScore": 60, "extra": [1]})");
  struct Case {
    const char* what;
    // Several rows test where the index is written among sorted keys. "journeyStepA" sorts before
    // "journeyStepIndex", while "journeyStepIndex0" and "journeyStepJ" sort after it; with "a"
    // alone the index comes last, and with "journeyStepZ" and "zz" it comes first.
    std::string answer;
    // Whether the text road must take the answer itself. Without this flag, a road that declined
    // everything would still pass, because the overall result would be right by way of the parse.
    bool text_road;
  } cases[] = {
      {"plain", R"({"insights":[{"journeyStep":"Pay now","problem":"p"},{"journeyStep":"search"}]})", true},
      {"white space", " \n{ \"insights\" :\t[ { \"journeyStep\" : \"Search\" ,\r\n \"x\" : [ 1 , 2 ] } ] }\n ", true},
      {"escapes", R"({"insights":[{"a":"q\"b\\s\/n\nt\tu\u00e9 c\u0001 d\u001f e\u007f f\u2028 g\ud83d\ude00"}]})", true},
      {"raw non-ASCII", "{\"insights\":[{\"a\":\"\xe2\x80\xa8 \xf0\x9f\x98\x80 \xc3\xa9 \x7f\"}]}", true},
      {"escaped keys", R"({"insights":[{"a\u0062":1,"b\n":2,"journeyStep":"Search","\u00e9":3}]})", true},
      {"numbers",
       R"({"insights":[{"a":1.0,"b":1e5,"c":-0,"d":1e-400,"e":18446744073709551615,"f":-9223372036854775808,
           "g":18446744073709551616,"h":-9223372036854775809,"i":0.1,"j":-1.5E+3,"k":-0.0,"l":123456789012345678901234567890}]})",
       true},
      {"non-object items", R"({"insights":[7,"s",null,true,false,[{"a":1,"b":[]}],{}]})", true},
      {"insights an object", R"({"insights":{"journeyStep":"Search"}})", true},
      {"insights null", R"({"insights":null})", true},
      {"no insights", R"({"other":{"z":1,"a":2},"list":[{"b":0,"a":1}]})", true},
      {"not an object", "```json\n[{\"insights\": [{\"journeyStep\": \"Search\"}]}]\n```", true},
      {"repeated insights member", R"({"insights":[1],"other":2,"insights":[{"journeyStep":"Search"}]})", true},
      {"an index of its own", R"({"insights":[{"journeyStep":"Pay now","journeyStepIndex":9,"x":1},{"journeyStepIndex":"s"}]})", true},
      {"step not a text", R"({"insights":[{"journeyStep":3},{"journeyStep":{"b":1,"a":2}},{"journeyStep":null}]})", true},
      {"keys around the index's place",
       R"({"insights":[{"A":1,"journeyStep":"Search","journeyStepA":2,"journeyStepIndex0":3,"journeyStepJ":4,"z":5}]})", true},
      {"index last", R"({"insights":[{"a":1,"journeyStep":"Search"}]})", true},
      {"index first", R"({"insights":[{"journeyStepZ":1,"zz":2}]})", true},
      {"fenced", "Here it is:\n```json\n{\"insights\": [{\"journeyStep\": \"Search\"}]}\n```\nThanks", true},
      {"plain fence", "```\n{\"insights\": [{\"journeyStep\": \"PAY NOW\"}]}\n```", true},
      {"inside prose", "Sure! {\"insights\": [{\"journeyStep\": \"pay\"}]} Hope it helps.", true},
      {"nested", R"({"insights":[{"a":{"b":{"c":[[[{"d":"e"}]]]}}}]})", true},
      {"keys out of order", R"({"insights":[{"problem":"p","journeyStep":"Search"}]})", true},
      {"the step named after the index's place",
       R"({"insights":[{"screen":"s","zz":[{"b":1,"a":2}],"journeyStep":"Pay now","elementRef":1}]})", true},
      {"the prompt's order",
       R"({"insights":[{"screen":"Search","elementRef":2,"journeyStep":"search","problem":"p","priority":"high",
           "hypotheses":[{"hypothesis":"h","basis":[{"name":"n","desc":"d"}],
           "actions":[{"action":"a","effect":"e","effort":"low","impact":"high"}]}]}]})",
       true},
      {"repeated key", R"({"insights":[{"a":1,"a":2}]})", true},
      {"repeated key by escape", R"({"insights":[{"a":1,"\u0061":{"y":2,"x":1},"b":0}]})", true},
      {"repeated step, the last not a text", R"({"insights":[{"journeyStep":"Search","journeyStep":5}]})", true},
      {"repeated step, the last a text", R"({"insights":[{"journeyStep":"Search","x":1,"journeyStep":"Pay now"}]})", true},
      {"repeated index", R"({"insights":[{"journeyStepIndex":1,"journeyStep":"Search","journeyStepIndex":2,"a":0}]})", true},
      {"nested keys out of order", R"({"insights":[7,[{"b":1,"a":2,"b":3}],{"z":{"d":{"f":1,"e":2},"c":3}}]})", true},
      {"trailing comma", R"({"insights":[{"a":1},]})", false},
      {"number out of range", R"({"insights":[{"weight":1e999}]})", false},
      {"lone surrogate", R"({"insights":[{"a":"\ud800"}]})", false},
      {"invalid UTF-8", "{\"insights\":[{\"a\":\"\xc3\"}]}", false},
      {"bytes after the value", R"({"insights":[]} {"x":1})", false},
      {"no JSON", "Sorry, no findings.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto expected = merged_by_value(journey, c.answer);
    // Compares value or error as a whole, so this holds for answers that fail to parse too.
    EXPECT_EQ(merge_journey_insights_text(journey, c.answer), expected);
    const auto text = off_text(journey, c.answer);
    EXPECT_EQ(text.has_value(), c.text_road);
    if (text) {
      // If the text road took an answer that the parse rejects, value() would throw and the test
      // would fail.
      EXPECT_EQ(*text, expected.value());
    }
  }
}

// The first journey has "B" as its second step, so the index is 1. The others offer no list of
// steps, including the one whose "steps" is a single object, so the index is null.
TEST(MergeJourneyInsightsText, EveryShapeOfTheJourneyAnswer) {
  const std::string answer = R"({"insights":[{"journeyStep":"B","x":"\u00e9"}]})";
  const json journeys[] = {
      json::parse(R"({"journey": {"steps": [{"step": "A"}, {"step": "B"}]}})"),
      json::parse(R"({"overallScore": 55.5, "flowSummary": "odd"})"),
      json::parse(R"({"journey": null, "flowSummary": {"z": 1, "a": "\u2028"}, "overallScore": -0, "other": 1})"),
      json::parse(R"({"journey": {"steps": {"step": "B"}}})"),
      json::object(),
      json(5),
      json::array({"B"}),
  };
  for (const json& journey : journeys) {
    SCOPED_TRACE(core::dump(journey));
    const auto text = off_text(journey, answer);
    // Ends the whole test on failure, since the next line reads the optional.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, merged_by_value(journey, answer).value());
  }
}

// An answer nested as deep as a tool's answer may be is merged; one level more is the parse's
// error, word for word.
TEST(MergeJourneyInsightsText, DepthLimitAsTheParse) {
  const json journey = json::object();
  for (const int depth : {core::kToolAnswerDepthLimit, core::kToolAnswerDepthLimit + 1}) {
    SCOPED_TRACE(depth);
    // The outer object is one level and the lists add depth - 1 more, so the answer is exactly
    // `depth` levels deep. A depth of 3 would give {"insights":[[]]}.
    const std::string answer =
        "{\"insights\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    const auto expected = merged_by_value(journey, answer);
    EXPECT_EQ(expected.has_value(), depth == core::kToolAnswerDepthLimit);
    EXPECT_EQ(merge_journey_insights_text(journey, answer), expected);
    // The text road has to keep the same limit as the parse; otherwise it would accept an answer
    // one level too deep.
    EXPECT_EQ(off_text(journey, answer).has_value(), expected.has_value());
  }
}

// An entry counts if both its id and its name are texts, so "2", the nameless id, the numeric id 3
// and "junk" are passed over. Id "1" comes twice and the later name wins, with its line break
// kept.
TEST(FrameNameMap, FromTheImportedData) {
  const json data = json::parse(R"({"frames": [{"id": "1", "name": "Old"}, {"id": "2"}, {"name": "x"},
      {"id": 3, "name": "n"}, {"id": "1", "name": "New\nname"}, "junk"]})");
  const prompt::FrameNameMap names = build_frame_name_map_from_data(data);
  EXPECT_EQ(names, (prompt::FrameNameMap{{"1", "New\nname"}}));
  EXPECT_TRUE(build_frame_name_map_from_data(json::parse(R"({"frames": {}})")).empty());
  EXPECT_TRUE(build_frame_name_map_from_data(json()).empty());
}

// Entries follow the order of the frames and then of their markers, and a frame without markers
// adds none. Frame "b" is not in the name map, so its name is an empty text. NaN and infinity have
// no JSON form and are written as null.
TEST(MarkerPositions, WrittenAsFloatsInNumberingOrder) {
  const std::vector<prompt::FrameMarkers> frames = {
      {"a", {{12, -3.5, 1}, {0, 0, 2}}},
      {"empty", {}},
      {"b", {{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 3}}},
  };
  const json positions = build_marker_positions(frames, {{"a", "Home"}, {"empty", "E"}});
  // Compared as text because 12 and 12.0 are equal as json values, and the test is about the
  // written form.
  EXPECT_EQ(core::dump(positions),
            "[{\"frameId\":\"a\",\"frameName\":\"Home\",\"number\":1,\"x\":12.0,\"y\":-3.5},"
            "{\"frameId\":\"a\",\"frameName\":\"Home\",\"number\":2,\"x\":0.0,\"y\":0.0},"
            "{\"frameId\":\"b\",\"frameName\":\"\",\"number\":3,\"x\":null,\"y\":null}]");
  EXPECT_EQ(build_marker_positions({{"x", {}}}, {}), json::array());
}

// Positions are relative to the frame: a layer at x 22 in a frame at x 10 gives 12.0, and y 10
// less 10 gives 0.0. Missing layer bounds give 0.0 for both, and a frame without bounds leaves the
// layer's 1.25 and 2 as they are. Numbers run on across frames, even where two share an id.
TEST(MarkerPositions, FromAComposedPrompt) {
  // Two frames with one id: the later name labels the markers of both.
  const json document = json::parse(R"({"frames": [
      {"id": "s", "name": "First", "bounds": {"x": 10, "y": 10},
       "layers": [{"name": "Go", "isInteractive": true, "bounds": {"x": 22, "y": 10}}]},
      {"id": "s", "name": "Second", "layers": [{"name": "Back", "isInteractive": true}]},
      {"id": "t", "layers": [{"name": "Nameless", "isInteractive": true, "bounds": {"x": 1.25, "y": 2}}]}]})");
  const prompt::MarkedPrompt journey = prompt::build_journey_prompt(document, std::nullopt);
  // Both inputs must come from the same document, since markers and names are joined by frame id
  // alone.
  const json positions = build_marker_positions(journey.frame_markers, build_frame_name_map_from_data(document));
  EXPECT_EQ(core::dump(positions),
            "[{\"frameId\":\"s\",\"frameName\":\"Second\",\"number\":1,\"x\":12.0,\"y\":0.0},"
            "{\"frameId\":\"s\",\"frameName\":\"Second\",\"number\":2,\"x\":0.0,\"y\":0.0},"
            "{\"frameId\":\"t\",\"frameName\":\"\",\"number\":3,\"x\":1.25,\"y\":2.0}]");
}

}  // namespace
}  // namespace ondrel::server
