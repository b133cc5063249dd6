#include "server/analysis/merge.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.h"
#include "prompt/prompts.h"

namespace ondrel::server {
namespace {

json steps_of(std::initializer_list<const char*> names) {
  json steps = json::array();
  for (const char* name : names) steps.push_back({{"step", name}});
  return {{"journey", {{"flow", "f"}, {"steps", steps}}}};
}

// The index the merge gives an insight naming `wanted` against `journey`.
json index_for(const json& journey, const json& wanted) {
  json insight = {{"problem", "p"}};
  if (!wanted.is_discarded()) insight["journeyStep"] = wanted;
  const json merged = merge_journey_insights(journey, {{"insights", {insight}}});
  return merged.at("insights").at(0).at("journeyStepIndex");
}

TEST(MergeJourneyInsights, ReferenceExample) {
  const json journey = json::parse(R"({"journey": {"flow": "예약", "steps": [{"step": "검색"}, {"step": "결제"}]},
                                       "overallScore": 70})");
  const json insights = json::parse(R"({"insights": [{"journeyStep": "결제", "problem": "p"}]})");
  const json merged = merge_journey_insights(journey, insights);
  EXPECT_EQ(merged, json::parse(R"({"insights": [{"journeyStepIndex": 1, "problem": "p"}],
      "journey": {"flow": "예약", "steps": [{"step": "검색"}, {"step": "결제"}]}, "overallScore": 70})"));
  EXPECT_FALSE(merged.contains("flowSummary"));
  EXPECT_TRUE(merged["insights"][0]["journeyStepIndex"].is_number_unsigned());
  EXPECT_EQ(core::dump(merged).rfind("{\"insights\":[{\"journeyStepIndex\":1,\"problem\":\"p\"}],", 0), 0u);
}

TEST(MergeJourneyInsights, StepMatchingTable) {
  const json none = json(json::value_t::discarded);
  struct Case {
    const char* what;
    json journey;
    json wanted;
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
  for (const Case& c : cases) EXPECT_EQ(index_for(c.journey, c.wanted), c.index) << c.what;
}

TEST(MergeJourneyInsights, ShapesOfTheInsightsValue) {
  const json journey = steps_of({"A"});
  EXPECT_EQ(merge_journey_insights(journey, json::object())["insights"], json::array());
  EXPECT_EQ(merge_journey_insights(journey, "text")["insights"], json::array());
  const json object = {{"journeyStep", "A"}};
  EXPECT_EQ(merge_journey_insights(journey, {{"insights", object}})["insights"], object);
  const json with_null = merge_journey_insights(journey, json::parse(R"({"insights": null})"));
  ASSERT_TRUE(with_null.contains("insights"));
  EXPECT_TRUE(with_null["insights"].is_null());

  const json merged = merge_journey_insights(
      journey, json::parse(R"({"insights": [7, "s", {"journeyStep": "A", "journeyStepIndex": 9, "x": 1},
                                            {"journeyStep": 3, "journeyStepIndex": 0}]})"));
  EXPECT_EQ(merged["insights"], json::parse(R"([7, "s", {"journeyStepIndex": 0, "x": 1},
                                                {"journeyStepIndex": null}])"));
}

TEST(MergeJourneyInsights, CopiesTheJourneyMembersAsTheyAre) {
  const json journey = json::parse(R"({"journey": null, "flowSummary": "odd", "overallScore": 55.5, "extra": 1})");
  const json merged = merge_journey_insights(journey, json::parse(R"({"insights": [{"journeyStep": "A"}]})"));
  EXPECT_EQ(merged, json::parse(R"({"journey": null, "flowSummary": "odd", "overallScore": 55.5,
                                    "insights": [{"journeyStepIndex": null}]})"));
  const json only_insights = merge_journey_insights(json(5), json::object());
  EXPECT_EQ(only_insights, json::parse(R"({"insights": []})"));
}

TEST(FrameNameMap, FromTheImportedData) {
  const json data = json::parse(R"({"frames": [{"id": "1", "name": "Old"}, {"id": "2"}, {"name": "x"},
      {"id": 3, "name": "n"}, {"id": "1", "name": "New\nname"}, "junk"]})");
  const prompt::FrameNameMap names = build_frame_name_map_from_data(data);
  EXPECT_EQ(names, (prompt::FrameNameMap{{"1", "New\nname"}}));
  EXPECT_TRUE(build_frame_name_map_from_data(json::parse(R"({"frames": {}})")).empty());
  EXPECT_TRUE(build_frame_name_map_from_data(json()).empty());
}

TEST(MarkerPositions, WrittenAsFloatsInNumberingOrder) {
  const std::vector<prompt::FrameMarkers> frames = {
      {"a", {{12, -3.5, 1}, {0, 0, 2}}},
      {"empty", {}},
      {"b", {{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 3}}},
  };
  const json positions = build_marker_positions(frames, {{"a", "Home"}, {"empty", "E"}});
  EXPECT_EQ(core::dump(positions),
            "[{\"frameId\":\"a\",\"frameName\":\"Home\",\"number\":1,\"x\":12.0,\"y\":-3.5},"
            "{\"frameId\":\"a\",\"frameName\":\"Home\",\"number\":2,\"x\":0.0,\"y\":0.0},"
            "{\"frameId\":\"b\",\"frameName\":\"\",\"number\":3,\"x\":null,\"y\":null}]");
  EXPECT_EQ(build_marker_positions({{"x", {}}}, {}), json::array());
}

TEST(MarkerPositions, FromAComposedPrompt) {
  // Two frames with one id: the later name labels the markers of both.
  const json document = json::parse(R"({"frames": [
      {"id": "s", "name": "First", "bounds": {"x": 10, "y": 10},
       "layers": [{"name": "Go", "isInteractive": true, "bounds": {"x": 22, "y": 10}}]},
      {"id": "s", "name": "Second", "layers": [{"name": "Back", "isInteractive": true}]},
      {"id": "t", "layers": [{"name": "Nameless", "isInteractive": true, "bounds": {"x": 1.25, "y": 2}}]}]})");
  const prompt::MarkedPrompt journey = prompt::build_journey_prompt(document, std::nullopt);
  const json positions = build_marker_positions(journey.frame_markers, build_frame_name_map_from_data(document));
  EXPECT_EQ(core::dump(positions),
            "[{\"frameId\":\"s\",\"frameName\":\"Second\",\"number\":1,\"x\":12.0,\"y\":0.0},"
            "{\"frameId\":\"s\",\"frameName\":\"Second\",\"number\":2,\"x\":0.0,\"y\":0.0},"
            "{\"frameId\":\"t\",\"frameName\":\"\",\"number\":3,\"x\":1.25,\"y\":2.0}]");
}

}  // namespace
}  // namespace ondrel::server
