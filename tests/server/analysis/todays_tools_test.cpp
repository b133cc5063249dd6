// The three tools as today's releases speak, end to end: an analysis and a streamed chat on
// it complete with the right result and session for each, and a fifty-screen import, whose
// prompt is longer than one argument may be, analyses with Gemini and with Codex.

#include <filesystem>

#include <gmock/gmock.h>

#include "analysis_fixture.h"
#include "cli/common/tool_run.h"
#include "support/http_client.h"

namespace ondrel::testing {
namespace {

using ::testing::HasSubstr;

// The order of the steps matters: Pay stands at index 1, counted from zero, and the analysis test
// expects its insight there. Another order or title needs a matching change in the insights and
// the combined answer.
const std::string kJourney = R"({"journey": {"flow": "Booking", "steps": [{"step": "Search"}, {"step": "Pay"}]}, )"
                             R"("flowSummary": {"title": "t", "description": "d"}, "overallScore": 72})";
// Names its step by the title "Pay" and gives no index. The server has to look the title up in the
// journey pass's steps to arrive at the expected journeyStepIndex of 1.
const std::string kInsights = R"({"insights": [{"screen": "Search", "journeyStep": "Pay", "problem": "p"}]})";
// The same journey, score and insight in one object, with the index given outright, so one set of
// expectations fits all three tools.
const std::string kCombined =
    R"({"journey": {"flow": "Booking", "steps": [{"step": "Search"}, {"step": "Pay"}]}, "flowSummary": )"
    R"({"title": "t", "description": "d"}, "overallScore": 72, "insights": [{"screen": "Search", )"
    R"("journeyStepIndex": 1, "problem": "p"}]})";

// A list of one step, ready to stand as a rule's "steps". The model is the same for every tool,
// yet a Codex job is expected to show "ChatGPT".
json answer(const std::string& text, const std::string& session) {
  return json::array({{{"answer", text}, {"session_id", session}, {"model", "model-of-today"}}});
}

// Every tool in its current release.
json todays(json rules) {
  return {{"release", {{"claude", "current"}, {"gemini", "current"}, {"codex", "current"}}}, {"rules", std::move(rules)}};
}

// The rules of an analysis: Claude's two passes, and the combined answer of the others.
json analysis_rules() {
  // For Gemini and Codex the narrower rule stands before the broader one. It covers a short prompt
  // passed as an argument, with standard input left unread; the broader one covers the rest, such
  // as the long import's prompt on standard input.
  return todays(json::array({
      {{"tool", "claude"}, {"stdin_contains", "Journey only"}, {"steps", answer(kJourney, "claude-journey")}},
      {{"tool", "claude"}, {"stdin_contains", "Insights only"}, {"steps", answer(kInsights, "claude-insights")}},
      {{"tool", "gemini"}, {"stdin", "ignore"}, {"args_contain", {"-o"}}, {"args_lack", {""}}, {"steps", answer(kCombined, "gemini-1")}},
      {{"tool", "gemini"}, {"args_contain", {"-o"}}, {"steps", answer(kCombined, "gemini-1")}},
      {{"tool", "codex"}, {"stdin", "ignore"}, {"args_lack", {"-"}}, {"steps", answer(kCombined, "codex-thread")}},
      {{"tool", "codex"}, {"steps", answer(kCombined, "codex-thread")}},
  }));
}

class TodaysToolsTest : public AnalysisTest {
 protected:
  // POST /chat/stream; the reply's lines.
  std::vector<json> chat(const std::string& job_id, const std::string& message) {
    // The reply is taken whole and cut up afterwards, so this shows which lines came and in what
    // order, but not when.
    RawResponse reply = request_once(server_->port(), "POST", "/chat/stream",
                                     core::dump(json{{"jobId", job_id}, {"message", message}}),
                                     "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200);
    std::vector<json> lines;
    std::size_t start = 0;
    // Each line ends at its line break: for "{a}\n{b}\n" the breaks are at 3 and 7, giving two
    // lines, and the search from 8 ends the loop. Text after the last break is not returned.
    for (auto end = reply.body.find('\n'); end != std::string::npos; end = reply.body.find('\n', start)) {
      lines.push_back(json::parse(reply.body.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }
};

// Each round sets the scenario twice, once for the analysis and once for the chat, and the session
// the first one stored is what the second must resume.
TEST_F(TodaysToolsTest, AnAnalysisAndAChatCompleteWithEachTool) {
  struct Case {
    std::string cli;
    std::string session;  // the analysis's
    std::string model;
    std::string chat_session;
  };
  // Claude answers its two passes with different sessions; the journey's is the one the job must
  // keep.
  const Case cases[] = {
      {"claude", "claude-journey", "model-of-today", "claude-chat"},
      {"gemini", "gemini-1", "model-of-today", "gemini-2"},
      {"codex", "codex-thread", "ChatGPT", "codex-thread-2"},
  };
  start_default();
  const std::string project = import(two_screen_design());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    // Set before the job starts, since the previous round left only a chat rule for another tool.
    tools_.set_scenario(analysis_rules());
    const std::string job_id = analyze(project, c.cli);
    json view = wait_for_end(job_id);
    // A job can also end without completing, so the test stops here before reading into its
    // result.
    ASSERT_EQ(view["status"], "complete") << view;
    EXPECT_EQ(view["result"]["journey"]["flow"], "Booking");
    EXPECT_EQ(view["result"]["overallScore"], 72);
    ASSERT_EQ(view["result"]["insights"].size(), 1u);
    EXPECT_EQ(view["result"]["insights"][0]["journeyStepIndex"], 1);
    EXPECT_EQ(view["cliModel"], c.model);
    EXPECT_EQ(job_file(job_id)["cli_session_id"], c.session);

    const std::string reply = "Step 2 hides its button (" + c.cli + ").";
    // Gemini and Codex inherit the agent's standard input for a short prompt: left unread.
    const std::string input = c.cli == "claude" ? "read" : "ignore";
    // Replaces the analysis rules, which could otherwise answer the chat with the journey JSON and
    // the old session.
    tools_.set_scenario(
        todays(json::array({{{"tool", c.cli}, {"stdin", input}, {"steps", answer(reply, c.chat_session)}}})));
    // Taken after the analysis so that its runs are left out; Claude alone makes two.
    const std::size_t calls_before = tools_.calls().size();
    const std::vector<json> lines = chat(job_id, "Why is step 2 hard?");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json({{"type", "done"}}));
    // Written as i + 1 < size so that the last line is left out. With the done line alone nothing
    // is checked here; the answer's text is checked in the stored history below.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["type"], "delta") << lines[i];
    const json file = job_file(job_id);
    ASSERT_EQ(file["chat_history"].size(), 2u) << file;
    EXPECT_EQ(file["chat_history"][1], json({{"role", "assistant"}, {"content", reply}}));
    // The session of the chat's answer replaces the analysis's, so a next question would go on
    // from the chat.
    EXPECT_EQ(file["cli_session_id"], c.chat_session);
    // The chat went on from the analysis's session, in one run.
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    // The dump has no spaces, so the match proves that the session is the argument right after the
    // resume word. The closing quote keeps "codex-thread" from matching "codex-thread-2".
    if (c.cli == "codex") {
      EXPECT_THAT(core::dump(calls.back()["args"]), HasSubstr("\"resume\",\"" + c.session + "\""));
    }
    if (c.cli == "gemini") {
      EXPECT_THAT(core::dump(calls.back()["args"]), HasSubstr("\"--resume\",\"" + c.session + "\""));
    }
  }
  ASSERT_TRUE(permits_settle());
}

// Fifty screens, each with its layers: a prompt of some 150 KB, more than one argument holds.
json fifty_screen_design() {
  json frames = json::array();
  json connections = json::array();
  const std::string image = screenshot(48, 32);
  for (int i = 0; i < 50; ++i) {
    json layers = json::array();
    // Ten texts of 300 letters on fifty screens make 150,000 bytes before names and labels. The
    // letter runs from 'a' to 'j' with j, so the texts of one screen differ.
    for (int j = 0; j < 10; ++j) {
      layers.push_back({{"name", "Label " + std::to_string(j)},
                        {"type", "TEXT"},
                        {"textContent", "Screen " + std::to_string(i) + " text " + std::to_string(j) + ": " +
                                            std::string(300, 'a' + j)}});
      // Two texts side by side stay two lines; a third would join them into one.
      if (j % 2 == 1) layers.push_back({{"name", "Divider " + std::to_string(j)}, {"type", "RECTANGLE"}});
    }
    layers.push_back({{"name", "Next"}, {"type", "INSTANCE"}, {"componentName", "Button/Primary"},
                      {"isInteractive", true}, {"bounds", {{"x", 4}, {"y", 4}}}});
    const std::string id = "1:" + std::to_string(i + 1);
    frames.push_back({{"id", id}, {"name", "Screen " + std::to_string(i)}, {"width", 48}, {"height", 32},
                      {"imageData", image}, {"layers", std::move(layers)}});
    // Ids count from 1, so "1:" plus i is the previous screen: at i = 1 the link goes from "1:1"
    // to "1:2". The result is one chain of 49 links.
    if (i > 0) connections.push_back({{"sourceFrameId", "1:" + std::to_string(i)}, {"targetFrameId", id}});
  }
  return {{"metadata", {{"appType", "mobile"}}}, {"frames", std::move(frames)}, {"connections", std::move(connections)}};
}

TEST_F(TodaysToolsTest, AFiftyScreenImportAnalysesWithGeminiAndCodex) {
  start_default();
  const std::string project = import(fifty_screen_design());
  // Taking each name as a std::string makes the comparison with "codex" below compare text and not
  // pointers.
  for (const std::string cli : {"gemini", "codex"}) {
    SCOPED_TRACE(cli);
    tools_.set_scenario(analysis_rules());
    json view = wait_for_end(analyze(project, cli));
    ASSERT_EQ(view["status"], "complete") << view;
    EXPECT_EQ(view["result"]["journey"]["flow"], "Booking");
    EXPECT_EQ(view["result"]["_markerPositions"].size(), 50u);

    const json call = tools_.calls().back();
    const std::string prompt = call["prompt"];
    // Guards the test's premise: with a shorter prompt the checks below would exercise the
    // ordinary path and prove nothing about long ones.
    ASSERT_GT(prompt.size(), cli::common::kMaxArgumentBytes) << "the import must outgrow one argument";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both prompts, some 150 KB each, on
    // a mismatch.
    EXPECT_TRUE(call["stdin"] == prompt) << "the whole prompt reached the tool on standard input";
    // A text from the last screen shows that the prompt was not cut short.
    EXPECT_THAT(prompt, HasSubstr("Screen 49 text 7: "));
    for (const auto& arg : call["args"]) EXPECT_LT(arg.get<std::string>().size(), cli::common::kMaxArgumentBytes);
    EXPECT_EQ(call["arg_files"].size(), cli == "codex" ? 50u : 0u) << "Gemini's image references are in the prompt";
  }
  ASSERT_TRUE(permits_settle());
}

}  // namespace
}  // namespace ondrel::testing
