// A Claude analysis end to end: two streaming passes at once, partial results while they
// stream, the outcome rules of the two passes, and the merged result.

#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "analysis_fixture.h"
#include "cli/common/json_extract.h"
#include "server/analysis/merge.h"
#include "server/analysis/usage_tracker.h"

namespace ondrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kJourneyPass = "Journey only";
constexpr std::string_view kInsightsPass = "Insights only";

// The journey answer in two deltas; the first (over 500 bytes, so it is sent at once) holds
// the complete "journey" object.
const std::string kJourneyFirst =
    R"({"journey": {"flow": "Booking", "steps": [{"step": "Search", "userNeed": ")" + std::string(400, 'n') +
    R"(", "status": "present", "issue": null}, {"step": "Pay", "userNeed": "Pay", "status": "missing", "issue": "No button"}]}, )";
const std::string kJourneyRest = R"("flowSummary": {"title": "Hard to pay", "description": "d"}, "overallScore": 60})";
const std::string kInsightsFirst =
    R"({"insights": [{"screen": "Search", "elementRef": 1, "journeyStep": "search", "problem": ")" +
    std::string(450, 'p') + R"(", "priority": "high", "hypotheses": []}, )";
const std::string kInsightsRest =
    R"({"screen": "Checkout", "journeyStep": "Refund", "problem": "p2", "priority": "low", "hypotheses": []}]})";

class ClaudeAnalysisTest : public AnalysisTest {
 protected:
  void passes(const json& journey, const json& insights) {
    tools_.set_scenario({{"rules", json::array({journey, insights})}});
  }
  json journey_ok(int pause_ms = 0) { return claude_pass(kJourneyPass, kJourneyFirst, kJourneyRest, "sess-journey", pause_ms); }
  json insights_ok(int pause_ms = 0) {
    return claude_pass(kInsightsPass, kInsightsFirst, kInsightsRest, "sess-insights", pause_ms);
  }
  static json failing(std::string_view marker) {
    return {{"tool", "claude"}, {"stdin_contains", marker}, {"steps", json::array({{{"stderr", "boom"}}, {{"exit", 1}}})}};
  }
  static json answering(std::string_view marker, const std::string& text) {
    return claude_pass(marker, text, "", "sess-other", 0);
  }
  static json hanging(std::string_view marker) {
    return {{"tool", "claude"}, {"stdin_contains", marker}, {"steps", json::array({{{"sleep_ms", 30000}}})}};
  }
};

TEST_F(ClaudeAnalysisTest, PartialResultShowsWhileStreamingAndTheMergedResultIsStored) {
  start_default();
  passes(journey_ok(2500), insights_ok(2500));
  const std::string job_id = analyze(import(two_screen_design()), "claude");

  // Both passes have sent their first piece and now pause: the view shows the salvaged pieces.
  bool saw_partial = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!saw_partial && std::chrono::steady_clock::now() < until) {
    json view = get("/jobs/" + job_id);
    if (view["status"] != "running" && view["status"] != "queued") break;
    const json& partial = view["result"];
    if (partial.is_object() && partial.contains("journey") && partial.contains("insights")) {
      saw_partial = true;
      EXPECT_EQ(partial["journey"]["steps"].size(), 2u);
      // The journey pass has not finished while the insights pass streams: they run at once.
      EXPECT_FALSE(partial.contains("overallScore"));
      ASSERT_EQ(partial["insights"].size(), 1u);
      EXPECT_EQ(partial["insights"][0]["journeyStep"], "search");  // not merged yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(saw_partial);

  json view = wait_for_end(job_id);
  ASSERT_EQ(view["status"], "complete") << view;
  const json& result = view["result"];
  EXPECT_EQ(result["journey"]["flow"], "Booking");
  EXPECT_EQ(result["flowSummary"]["title"], "Hard to pay");
  EXPECT_EQ(result["overallScore"], 60);
  ASSERT_EQ(result["insights"].size(), 2u);
  EXPECT_EQ(result["insights"][0]["journeyStepIndex"], 0);  // "search" matched "Search"
  EXPECT_FALSE(result["insights"][0].contains("journeyStep"));
  EXPECT_TRUE(result["insights"][1]["journeyStepIndex"].is_null());
  ASSERT_EQ(result["_markerPositions"].size(), 1u);
  EXPECT_EQ(result["_markerPositions"][0]["frameId"], "1:1");
  EXPECT_EQ(result["_markerPositions"][0]["frameName"], "Search");
  EXPECT_EQ(result["_markerPositions"][0]["number"], 1);
  EXPECT_EQ(view["cliModel"], "claude-opus-test");
  EXPECT_EQ(view["figmaPageId"], "0:1");
  EXPECT_EQ(view["figmaPageName"], "Flows");

  json file = job_file(job_id);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["status"], "complete");
  EXPECT_EQ(file["result"], result);
  EXPECT_EQ(file["cli_session_id"], "sess-journey");  // the insights pass's id is dropped
  EXPECT_EQ(file["figma_file_key"], "FILE1");

  // Two tool runs, each with both screenshots labelled JPEG.
  auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    const std::string input = call["stdin"];
    std::size_t images = 0;
    for (auto at = input.find("\"media_type\":\"image/jpeg\""); at != std::string::npos;
         at = input.find("\"media_type\":\"image/jpeg\"", at + 1)) {
      ++images;
    }
    EXPECT_EQ(images, 2u);
  }

  ASSERT_TRUE(permits_settle());
  json health = get("/health");
  EXPECT_EQ(health["dailyUsage"], json({{"claude", 1}}));
  EXPECT_EQ(health["analysisCount"], 1);
  EXPECT_TRUE(permits_settle());
  EXPECT_THAT(log_text(), HasSubstr("[INFO] [analysis] complete job=" + job_id));
}

// The journey pass writes only a member of the other pass, the insights pass nothing whole
// yet: the running job's partial result is there, and empty.
TEST_F(ClaudeAnalysisTest, APassWhoseAnswerKeepsNoneOfItsMembersGivesAnEmptyPartialResult) {
  start_default();
  const std::string journey_first = R"({"insights": [{"screen": "Search", "problem": ")" + std::string(600, 'p') + R"("}], )";
  const std::string insights_first = R"({"insights": [{"screen": "Search", "problem": ")" + std::string(600, 'q');
  passes(claude_pass(kJourneyPass, journey_first, kJourneyRest, "sess-journey", 2500),
         claude_pass(kInsightsPass, insights_first, R"("}]})", "sess-insights", 2500));
  const std::string job_id = analyze(import(two_screen_design()), "claude");

  // Within the passes' pause: the first result the running job shows.
  ASSERT_TRUE(eventually([&] { return tools_.calls().size() == 2; }, std::chrono::seconds(30)));
  json shown = nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (shown.is_null() && std::chrono::steady_clock::now() < until) {
    json view = get("/jobs/" + job_id);
    ASSERT_EQ(view["status"], "running");
    shown = view["result"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shown, json::object());
  wait_for_end(job_id);
}

// Fences inside the answers' texts: each answer alone extracts cleanly, but their merged
// text holds two fence marks, which would cut it apart if it were read back from text.
TEST_F(ClaudeAnalysisTest, MergedResultIsHandedOnAsAValue) {
  start_default();
  passes(answering(kJourneyPass, R"({"journey": {"flow": "Use ``` marks", "steps": [{"step": "Search"}]}, "overallScore": 50})"),
         answering(kInsightsPass, R"({"insights": [{"journeyStep": "Search", "problem": "shows ``` raw"}]})"));
  json view = wait_for_end(analyze(import(two_screen_design()), "claude"));
  ASSERT_EQ(view["status"], "complete") << view;
  EXPECT_EQ(view["result"]["journey"]["flow"], "Use ``` marks");
  EXPECT_EQ(view["result"]["insights"][0]["problem"], "shows ``` raw");
  EXPECT_EQ(view["result"]["insights"][0]["journeyStepIndex"], 0);
}

// The stored result is the merge by value of the two answers with the marker positions, as
// the job file holds it: for an answer in byte order and for one out of it with a repeated key.
TEST_F(ClaudeAnalysisTest, TheStoredResultIsTheMergeOfTheTwoAnswers) {
  const std::string journey = R"({"journey": {"flow": "f", "steps": [{"step": "Search"}]}, "overallScore": 1.0})";
  const std::string answers[] = {
      R"({"insights": [{"journeyStep": "search", "n": [1e5, -0, 1e-400, 18446744073709551615], "t": "\u2028\ud83d\ude00\/"}, 7]})",
      R"({"insights": [{"t": "\u00e9", "journeyStep": "Search", "a": {"b": 1, "b": 2}}]})",
  };
  start_default();
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    passes(answering(kJourneyPass, journey), answering(kInsightsPass, answer));
    const std::string job_id = analyze(import(two_screen_design()), "claude");
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "complete") << view;
    const json stored = job_file(job_id)["result"];
    ASSERT_EQ(stored["_markerPositions"].size(), 1u);
    json expected = server::merge_journey_insights(cli::common::extract_json(journey).value(),
                                                   cli::common::extract_json(answer).value());
    expected["_markerPositions"] = stored["_markerPositions"];
    EXPECT_EQ(core::dump(stored), core::dump(expected));
  }
}

// The finish line gives the length of the merged result as compact JSON (before the marker
// positions join it): escapes, non-ASCII text and numbers as they are written, not as the
// tool spaced them.
TEST_F(ClaudeAnalysisTest, TheFinishLineGivesTheLengthOfTheMergedResult) {
  struct Case {
    const char* name;
    std::string journey;
    std::string insights;
  };
  const Case cases[] = {
      {"spaced, escaped and non-ASCII",
       R"({ "journey" : {"flow": "R\u00e9servation \"vite\"\n", "steps": [{"step": "Search", "n": 1.50}]},
            "overallScore": 7e1, "extra": [1, 2] })",
       R"({"insights": [ {"journeyStep": "search", "problem": "tab\tand \u0001 and ✓"} ], "other": true})"},
      {"no insights member", R"({"journey": {"flow": "f", "steps": []}})", R"({"insights": 3})"},
  };
  start_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    passes(answering(kJourneyPass, c.journey), answering(kInsightsPass, c.insights));
    const std::string job_id = analyze(import(two_screen_design()), "claude");
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "complete") << view;
    json merged = view["result"];
    ASSERT_EQ(merged.erase("_markerPositions"), 1u);
    EXPECT_THAT(log_text(), HasSubstr("[INFO] [analysis] CLI finished job=" + job_id +
                                      " output_len=" + std::to_string(core::dump(merged).size()) + "\n"));
  }
}

TEST_F(ClaudeAnalysisTest, AFailedOrUnparsableInsightsPassLeavesNoInsights) {
  struct Case {
    const char* name;
    json insights;
    std::string warning;
  };
  const Case cases[] = {
      {"call fails", failing(kInsightsPass), "insights call failed, degrading to [] job=%s err=ExecutionFailed("},
      {"no JSON", answering(kInsightsPass, "Sorry, no findings."),
       "insights JSON parse failed, degrading to [] job=%s err=No JSON found in output"},
      {"a number too large for a double",
       answering(kInsightsPass, R"({"insights": [{"journeyStep": "Search", "problem": "p", "weight": 1e999}]})"),
       "insights JSON parse failed, degrading to [] job=%s err=JSON parse error: number out of range at line 1 column "},
  };
  start_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    passes(journey_ok(), c.insights);
    const std::string job_id = analyze(import(two_screen_design()), "claude");
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "complete") << view;
    EXPECT_EQ(view["result"]["insights"], json::array());
    EXPECT_EQ(view["result"]["overallScore"], 60);
    std::string warning = c.warning;
    warning.replace(warning.find("%s"), 2, job_id);
    EXPECT_THAT(log_text(), HasSubstr("[WARN] [analysis] " + warning));
  }
  ASSERT_TRUE(permits_settle());
  EXPECT_EQ(services_.usage.get_all_today().at("claude"), std::size(cases));
}

TEST_F(ClaudeAnalysisTest, AFailedOrUnparsableJourneyPassFailsTheJob) {
  struct Case {
    const char* name;
    json journey;
    std::string message_start;
    std::string first_error;
  };
  const Case cases[] = {
      {"call fails", failing(kJourneyPass), "CLI execution failed: ", "journey call failed job=%s err=ExecutionFailed("},
      {"no JSON", answering(kJourneyPass, "I could not see the screens."),
       "CLI execution failed: No JSON found in output", "journey JSON parse failed job=%s err=No JSON found in output"},
      {"a number too large for a double",
       answering(kJourneyPass, R"({"journey": {"flow": "f", "steps": []}, "overallScore": 1e999})"),
       "CLI execution failed: JSON parse error: number out of range at line 1 column ",
       "journey JSON parse failed job=%s err=JSON parse error: number out of range at line 1 column "},
  };
  start_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    passes(c.journey, insights_ok());
    const std::string job_id = analyze(import(two_screen_design()), "claude");
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "failed") << view;
    EXPECT_EQ(view["error"]["type"], "CLI_ERROR");
    EXPECT_THAT(view["error"]["message"].get<std::string>(), StartsWith(c.message_start));
    std::string first = c.first_error;
    first.replace(first.find("%s"), 2, job_id);
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("[ERROR] [analysis] " + first));
    EXPECT_THAT(log, HasSubstr("[ERROR] [analysis] CLI_ERROR job=" + job_id + " err=CLI execution failed: "));
    EXPECT_FALSE(job_file(job_id).is_null());
  }
  ASSERT_TRUE(permits_settle());
  EXPECT_TRUE(services_.usage.get_all_today().empty());
}

TEST_F(ClaudeAnalysisTest, APassThatHangsEndsOnTheDeadline) {
  server::PipelineConfig config;
  config.tool_timeout = std::chrono::milliseconds(1500);
  start(std::move(config));

  // The insights pass hangs: the journey alone completes the job.
  passes(journey_ok(), hanging(kInsightsPass));
  std::string job_id = analyze(import(two_screen_design()), "claude");
  json view = wait_for_end(job_id);
  ASSERT_EQ(view["status"], "complete") << view;
  EXPECT_EQ(view["result"]["insights"], json::array());
  EXPECT_THAT(log_text(), HasSubstr("insights call failed, degrading to [] job=" + job_id + " err=Timeout(1500)"));

  // The journey pass hangs: the job fails on the deadline and the permit is free again.
  passes(hanging(kJourneyPass), insights_ok());
  job_id = analyze(import(two_screen_design()), "claude");
  view = wait_for_end(job_id);
  ASSERT_EQ(view["status"], "failed") << view;
  EXPECT_EQ(view["error"], json({{"message", "Timeout after 1500ms"}, {"type", "CLI_ERROR"}}));
  EXPECT_THAT(log_text(), HasSubstr("journey call failed job=" + job_id + " err=Timeout(1500)"));
  EXPECT_TRUE(permits_settle());
  for (const auto& call : tools_.calls()) {
    const int pid = call["pid"].get<int>();
    EXPECT_TRUE(eventually([pid] { return !process_alive(pid); })) << pid;
  }
}

}  // namespace
}  // namespace ondrel::testing
