// Gemini and Codex analyses end to end: one combined prompt, the annotated screenshots as
// temporary files that are gone once the tool has answered.

#include <filesystem>

#include <gmock/gmock.h>

#include "analysis_fixture.h"
#include "server/analysis/usage_tracker.h"

namespace ondrel::testing {
namespace {

using ::testing::HasSubstr;

// The prose before the brace means the JSON has to be found inside the text. The single insight
// names screen "Search" and step index 0, and it is what the one marker position expected below
// belongs to. "extra" is there to show that members outside the usual four survive.
const std::string kAnswer =
    R"(Here you go: {"journey": {"flow": "Booking", "steps": [{"step": "Search"}]}, "flowSummary": {"title": "t", "description": "d"}, "overallScore": 80, "insights": [{"screen": "Search", "journeyStepIndex": 0, "problem": "p"}], "extra": true})";

// One tool's scripted behaviour (rule) next to the model and session id that the finished job must
// show for it.
struct ToolCase {
  std::string cli;
  json rule;
  std::string model;
  std::string session;
};

// The image files a call was handed, in the order its arguments name them.
std::vector<std::string> image_files(const json& call) {
  std::vector<std::string> files;
  for (const auto& [path, size] : call["arg_files"].items()) {
    EXPECT_GT(size.get<long long>(), 0) << path;
    files.push_back(path);
  }
  return files;
}

class SinglePassTest : public AnalysisTest {};

TEST_F(SinglePassTest, GeminiAndCodexAnswerOneCombinedPromptWithTemporaryImages) {
  // Gemini gives answer, session and model in one line, the model being the key under "models".
  // Codex spreads thread id and answer over two lines and names no model, so a fixed "ChatGPT" is
  // expected.
  const ToolCase cases[] = {
      {"gemini",
       {{"tool", "gemini"},
        {"steps", json::array({{{"line",
                                 {{"response", kAnswer},
                                  {"session_id", "g-1"},
                                  {"stats", {{"models", {{"gemini-2.5-pro", {{"tokens", {{"candidates", 7}}}}}}}}}}}}})}},
       "gemini-2.5-pro",
       "g-1"},
      {"codex",
       {{"tool", "codex"},
        {"steps", json::array({{{"line", {{"type", "thread.started"}, {"thread_id", "th-1"}}}},
                               {{"line", {{"type", "item.completed"}, {"content", kAnswer}}}}})}},
       "ChatGPT",
       "th-1"},
  };
  start_default();
  const std::string project = import(two_screen_design());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    tools_.set_rule(c.rule);
    // The record of calls grows across both cases, so each is measured from its own start: 0 to 1
    // for gemini, then 1 to 2 for codex. Exactly one new call proves the single pass.
    const std::size_t calls_before = tools_.calls().size();
    const std::string job_id = analyze(project, c.cli);
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "complete") << view;

    const json& result = view["result"];
    EXPECT_EQ(result["journey"]["flow"], "Booking");
    EXPECT_EQ(result["insights"][0]["problem"], "p");
    EXPECT_EQ(result["extra"], true);  // a single-pass answer is kept whole
    ASSERT_EQ(result["_markerPositions"].size(), 1u);
    EXPECT_TRUE(result["_markerPositions"][0]["x"].is_number_float());
    EXPECT_EQ(view["cliModel"], c.model);
    EXPECT_EQ(job_file(job_id)["cli_session_id"], c.session);

    auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    const json& call = calls.back();
    auto files = image_files(call);
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(std::filesystem::path(f).filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("frame_0.jpg", "frame_1.jpg"));
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path(), std::filesystem::path(files[1]).parent_path());
    // Checked without waiting, so the images must be removed before the job shows its end.
    for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(temp_entries().empty());
    // The combined prompt, not one of the two-pass prompts.
    const std::string args = core::dump(call["args"]);
    EXPECT_THAT(args, ::testing::Not(HasSubstr("Journey only")));
    EXPECT_THAT(args, ::testing::Not(HasSubstr("Insights only")));
  }
  // Usage is read only after the permits have settled; at() throws if a tool was never counted.
  ASSERT_TRUE(permits_settle());
  auto usage = services_.usage.get_all_today();
  EXPECT_EQ(usage.at("gemini"), 1u);
  EXPECT_EQ(usage.at("codex"), 1u);
}

TEST_F(SinglePassTest, TemporaryImagesAreRemovedWhenTheToolFails) {
  start_default();
  // The tool writes to stderr and exits with 1 without giving any answer line.
  tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"stderr", "quota exceeded"}}, {{"exit", 1}}})}});
  const std::string job_id = analyze(import(two_screen_design()), "gemini");
  json view = wait_for_end(job_id);
  ASSERT_EQ(view["status"], "failed") << view;
  EXPECT_EQ(view["error"]["type"], "CLI_ERROR");
  auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Without two recorded files the loop below could pass by checking nothing.
  ASSERT_EQ(image_files(calls[0]).size(), 2u);
  for (const auto& f : image_files(calls[0])) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(temp_entries().empty());
  ASSERT_TRUE(permits_settle());
  // A failed analysis must not count as usage.
  EXPECT_TRUE(services_.usage.get_all_today().empty());
}

}  // namespace
}  // namespace ondrel::testing
