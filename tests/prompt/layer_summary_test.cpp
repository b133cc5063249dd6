/*
 * Pins the text and marker lists that build_semantic_summary makes from a document's frames, along
 * with clip_chars, depth_cap_for and append_user_flow. Input comes from fixtures or from JSON
 * built in place. The summary has two linked outputs: the text shows a number in brackets before
 * an interactive layer, and frame_markers holds that number with its coordinates. Numbers run on
 * from frame to frame, so a change in which layers are counted also shifts the expectations for
 * later frames. The tests share no mutable state and can run in any order.
 */
#include "prompt/layer_summary.h"

#include <gtest/gtest.h>

#include "prompt/fixtures.h"

namespace ondrel::prompt {
namespace {

using testing::load_document;

// Tuples compare with ==, so one expectation checks a whole marker list, including its order.
std::vector<std::tuple<double, double, std::uint32_t>> flat(const std::vector<annotate::Marker>& ms) {
  std::vector<std::tuple<double, double, std::uint32_t>> out;
  for (const auto& m : ms) out.emplace_back(m.x, m.y, m.number);
  return out;
}

SemanticSummary summarise(const json& document) {
  // at() and get_ref throw on a null json, so a fixture that failed to load ends the test here.
  return build_semantic_summary(document.at("frames").get_ref<const json::array_t&>());
}

TEST(ClipChars, RemovesLineBreaksAndCountsScalars) {
  // The limit counts characters, not bytes: the Korean text is nine bytes long and a limit of 2
  // keeps six. The escape literal is split in two because the hex escape would otherwise take in
  // the following e.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"plain", 200, "plain"},
      {"a\nb\r\nc", 200, "abc"},
      {"ab\ncd", 3, "abc"},  // counted after the removal
      {"\xED\x95\x9C\xEA\xB8\x80\xEC\x9E\x90", 2, "\xED\x95\x9C\xEA\xB8\x80"},  // 한글자 -> 한글
      {"\xC3\x97x", 1, "\xC3\x97"},
      {"tab\tand\x1b" "esc", 200, "tab\tand\x1b" "esc"},  // other controls stay
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_chars(c.text, c.limit), c.expected) << c.text;
  EXPECT_EQ(clip_chars(std::string(600, 'x'), 500), std::string(500, 'x'));
}

TEST(SemanticSummary, CollapsesRunsAsTheRulesSay) {
  // The loaded document is a temporary that is gone after this statement, so the checks below need
  // a summary that owns its text and ids.
  const SemanticSummary summary = summarise(load_document("collapsed_runs"));
  EXPECT_EQ(summary.text,
            "### \"Runs\"\n"
            "\"One\"  \n"
            "\"Two\"  \n"
            "c:\n"
            "\"Three\" (\u00d73)  \n"
            "[1] \"Link\" (interactive)  \n"
            "\"After\"  \n"
            "[2] Button (interactive, \u00d73):\n"
            "p (\u00d72):\n"
            "Box one (\u00d72):\n"
            "  \"inside\"  \n"
            "[3] Button (interactive):\n"
            "\n");
  ASSERT_EQ(summary.frame_markers.size(), 1u);
  EXPECT_EQ(summary.frame_markers[0].frame_id, "3:1");
  using M = std::tuple<double, double, std::uint32_t>;
  // A collapsed run takes one number and one marker: the three buttons share 2, so the next button
  // gets 3 rather than 5.
  EXPECT_EQ(flat(summary.frame_markers[0].markers),
            (std::vector<M>{{0, 0, 1}, {5, 6, 2}, {7, 8, 3}}));
}

TEST(SemanticSummary, NumbersMarkersAcrossFramesRelativeToEachFrame) {
  const SemanticSummary summary = summarise(load_document("markers_desktop"));
  EXPECT_EQ(summary.text,
            "### \"Sign in\"\n"
            "Form:\n"
            "  [1] Input/Text (interactive):\n"
            "  [2] Button/Primary (interactive \u2192 \"Dashboard\"):\n"
            "[3] \"Forgot password?\" (interactive)  \n"
            "\n"
            "### \"Dashboard\"\n"
            "Nav:\n"
            "  [4] Nav/Tab (interactive \u2192 \"Reports\", \u00d73):\n"
            "\"Welcome back\"  \n"
            "\n"
            "### \"About\"\n"
            "\"Made with care\"  \n"
            "\n");
  using M = std::tuple<double, double, std::uint32_t>;
  // The last frame has nothing interactive but still gets an entry, so frame_markers can be
  // indexed by frame position.
  ASSERT_EQ(summary.frame_markers.size(), 3u);
  EXPECT_EQ(summary.frame_markers[0].frame_id, "10:1");
  EXPECT_EQ(flat(summary.frame_markers[0].markers),
            (std::vector<M>{{40, 60, 1}, {40.5, 220, 2}, {200, 280, 3}}));
  // Numbering continues after the three markers of the first frame, and the run of three tabs
  // takes only number 4.
  EXPECT_EQ(flat(summary.frame_markers[1].markers), (std::vector<M>{{20, 10, 4}}));
  EXPECT_EQ(summary.frame_markers[2].frame_id, "10:3");
  EXPECT_TRUE(summary.frame_markers[2].markers.empty());
}

TEST(SemanticSummary, DepthCapShrinksWithTheNumberOfFrames) {
  // The first frame of each fixture is a chain "Depth 0" ... "Depth 4" ending in a text at
  // depth 5; the others hold one text each.
  struct Case {
    std::string fixture;
    int deepest_shown;
  } cases[] = {{"depth_5", 4}, {"depth_6", 3}, {"depth_11", 2}};
  for (const auto& c : cases) {
    const std::string text = summarise(load_document(c.fixture)).text;
    for (int depth = 0; depth <= 4; ++depth) {
      // Each level indents by two spaces, so depth 2 is looked for as four spaces and then "Depth
      // 2:".
      const std::string line = std::string(2 * depth, ' ') + "Depth " + std::to_string(depth) + ":\n";
      // Comparing two booleans checks both presence and absence: for depth_6, depth 3 must be
      // found and depth 4 must not.
      EXPECT_EQ(text.find(line) != std::string::npos, depth <= c.deepest_shown)
          << c.fixture << " depth " << depth;
    }
    // Depth 5 lies beyond even the largest cap of 4, so the closing text is absent for every
    // fixture.
    EXPECT_EQ(text.find("depth 5"), std::string::npos) << c.fixture;
  }
  // The values sit on both sides of each step, 5 against 6 and 10 against 11, so an off-by-one in
  // either limit fails.
  EXPECT_EQ(depth_cap_for(0), 4u);
  EXPECT_EQ(depth_cap_for(5), 4u);
  EXPECT_EQ(depth_cap_for(6), 3u);
  EXPECT_EQ(depth_cap_for(10), 3u);
  EXPECT_EQ(depth_cap_for(11), 2u);
}

TEST(SemanticSummary, LayersBeyondTheCapTakeNoNumber) {
  // 11 frames: cap 2, so the interactive layer at depth 3 is neither written nor numbered
  // and the next one gets number 1.
  json frames = json::array();
  json deep = {{"name", "L3"}, {"isInteractive", true}};
  // Wraps from the inside out: L3 goes into L2, then L1, then L0, which leaves L3 at depth 3.
  for (int depth = 2; depth >= 0; --depth) {
    deep = {{"name", "L" + std::to_string(depth)}, {"type", "FRAME"}, {"children", {deep}}};
  }
  frames.push_back({{"id", "a"}, {"layers", {deep}}});
  for (int i = 0; i < 10; ++i) {
    frames.push_back({{"layers", {{{"name", "Go"}, {"isInteractive", true}}}}});
  }
  const SemanticSummary summary = build_semantic_summary(frames.get_ref<const json::array_t&>());
  EXPECT_TRUE(summary.frame_markers[0].markers.empty());
  EXPECT_EQ(summary.frame_markers[1].markers.at(0).number, 1u);
  // Ten frames with one "Go" each use the numbers 1 to 10; counting L3 as well would make this 11.
  EXPECT_EQ(summary.frame_markers[10].markers.at(0).number, 10u);
  EXPECT_EQ(summary.text.find("L3"), std::string::npos);
  // The cap is inclusive: L2 sits exactly at depth 2 and is still written.
  EXPECT_NE(summary.text.find("    L2:\n"), std::string::npos);
}

TEST(SemanticSummary, EdgeCasesOfSingleLayers) {
  const json frames = json::parse(R"([
    {"name": "Odd\nname", "bounds": {"x": 100, "y": 200}, "layers": [
      {"type": "TEXT", "textContent": " \u00a0", "isInteractive": true},
      {"name": "No bounds", "isInteractive": true, "interactionTarget": ""},
      {"name": "multi\r\nline", "type": "TEXT", "textContent": "line\none"},
      {"type": "GROUP", "children": [{"name": "deep", "isInteractive": true}]}
    ]},
    {"id": 5, "layers": [{"name": "blank", "type": "RECTANGLE"}]},
    {"name": "Unknown-free", "layers": "not a list"}
  ])");
  const SemanticSummary summary = build_semantic_summary(frames.get_ref<const json::array_t&>());
  // Frames that yield no lines get no heading, which is why the second and third are missing here.
  // An empty interactionTarget still prints its arrow, and a text layer shows its content instead
  // of its name.
  EXPECT_EQ(summary.text,
            "### \"Oddname\"\n"
            "[2] No bounds (interactive \u2192 \"\"):\n"
            "\"lineone\"  \n"
            "unnamed:\n"
            "  [3] deep (interactive):\n"
            "\n");
  using M = std::tuple<double, double, std::uint32_t>;
  // The blank interactive text keeps number 1; layers without bounds sit at minus the origin.
  EXPECT_EQ(flat(summary.frame_markers[0].markers),
            (std::vector<M>{{-100, -200, 1}, {-100, -200, 2}, {-100, -200, 3}}));
  ASSERT_EQ(summary.frame_markers.size(), 3u);
  EXPECT_EQ(summary.frame_markers[1].frame_id, "");  // a numeric id is no text id
  EXPECT_TRUE(summary.frame_markers[1].markers.empty());
}

TEST(SemanticSummary, UnnamedFrameIsUnknownAndTextsAreClipped) {
  json frames = json::array();
  frames.push_back({{"layers", {{{"type", "TEXT"}, {"textContent", std::string(600, 'a')}},
                                {{"name", std::string(300, 'n')}, {"children", {{{"textContent", "t"}}}}}}}});
  const SemanticSummary summary = build_semantic_summary(frames.get_ref<const json::array_t&>());
  // Text is cut from 600 to 500 characters and the layer name from 300 to 200. The inner layer has
  // textContent but no TEXT type, so it prints as unnamed and its "t" is not used.
  EXPECT_EQ(summary.text, "### \"Unknown\"\n\"" + std::string(500, 'a') + "\"  \n" +
                              std::string(200, 'n') + ":\n  unnamed:\n\n");
}

TEST(SemanticSummary, SameDocumentGivesSameResult) {
  const json document = load_document("markers_desktop");
  // Both runs read the same json object. A number counter that survived the first call would start
  // the second at 5 instead of 1.
  const SemanticSummary a = summarise(document), b = summarise(document);
  EXPECT_EQ(a.text, b.text);
  ASSERT_EQ(a.frame_markers.size(), b.frame_markers.size());
  for (std::size_t i = 0; i < a.frame_markers.size(); ++i) {
    EXPECT_EQ(a.frame_markers[i].frame_id, b.frame_markers[i].frame_id);
    EXPECT_EQ(flat(a.frame_markers[i].markers), flat(b.frame_markers[i].markers));
  }
}

TEST(UserFlow, LabelsAndFrameNames) {
  const json document = json::parse(R"({
    "frames": [{"id": "A", "name": "Start"}, {"id": "B", "name": "Old"}, {"id": "B", "name": "End\nScreen"},
               {"id": "C"}],
    "connections": [
      {"sourceFrameId": "A", "targetFrameId": "B", "sourceLayerName": "Go", "trigger": "tap"},
      {"sourceFrameId": "A", "targetFrameId": "C", "sourceLayerName": "", "trigger": "hover"},
      {"sourceFrameId": "B", "targetFrameId": "X", "trigger": "drag"},
      {"targetFrameId": 7},
      "not an object"
    ]
  })");
  std::string out;
  append_user_flow(document, out);
  // When two frames share an id the later one wins, so B reads "EndScreen". A frame without a name
  // shows its id, as does an id that matches no frame, like X. The label is sourceLayerName if
  // present, even when empty, then trigger, then "tap". The numeric target and the entry that is
  // no object still produce a line, with empty names.
  EXPECT_EQ(out,
            "## User Flow\n"
            "\"Start\" --[Go]--> \"EndScreen\"\n"
            "\"Start\" --[]--> \"C\"\n"
            "\"EndScreen\" --[drag]--> \"X\"\n"
            "\"\" --[tap]--> \"\"\n"
            "\"\" --[tap]--> \"\"\n"
            "\n");
  // The three calls append to one string, so a single check shows that an empty list, an object in
  // place of the list and a document that is an array each write nothing, not even the heading.
  std::string none;
  append_user_flow(json::parse(R"({"connections": []})"), none);
  append_user_flow(json::parse(R"({"connections": {"a": 1}})"), none);
  append_user_flow(json::array(), none);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace ondrel::prompt
