// POST /generate-hypotheses through the real server: the golden request the tool gets, the
// new insight, every reply status, the tool choice and the notices.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "chat_server.h"
#include "jobs/job_store.h"
#include "server/chat/chat_texts.h"
#include "server/chat/hypotheses.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/fixture_file.h"

namespace ondrel::testing {
namespace {

namespace texts = server::chat_texts;

// A Claude one-shot answer.
json answer_rule(const std::string& response) {
  // json::array keeps the step a one-element list, since nlohmann's bare braces can be read as an
  // object instead. The session id is there to be ignored: a test below checks that it does not
  // reach the job.
  return {{"steps", json::array({json{{"line", {{"result", response}, {"session_id", "ignored"}}}}})}};
}

// gtest builds a new fixture for each TEST_F, so every test starts with its own server and can
// count tool calls from zero.
class HypothesesTest : public ::testing::Test {
 protected:
  // The fixture's result already holds one insight, so a count of 2 means one was appended and 1
  // means nothing was.
  std::string complete_job() { return server_.add_job(json::parse(fixture_text("chat/result.json"))); }
  // Checks the content type on error replies too. A body that is not JSON makes json::parse throw,
  // which fails the test.
  std::pair<int, json> post(const json& body) {
    RawResponse reply = server_.post("/generate-hypotheses", body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return {reply.status, json::parse(reply.body)};
  }

  ChatServer server_;
};

TEST_F(HypothesesTest, AsksTheToolAndAppendsTheInsight) {
  const std::string id = complete_job();
  // The JSON sits in prose and a code fence, so it has to be extracted first. The extra key must
  // not show up in the insight.
  server_.tools().set_rule(answer_rule("Here:\n```json\n{\"hypotheses\": [{\"hypothesis\": \"We show it\"}], \"extra\": 1}\n```"));

  ::testing::internal::CaptureStderr();
  // Sent without post() because the body is compared byte for byte, key order included, which a
  // parsed value would not show.
  RawResponse reply = server_.post("/generate-hypotheses", json{{"jobId", id}, {"problem", "결제 버튼이 안 보여요"},
                                                                 {"stepIndex", 1}, {"lang", "ko-KR"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"insight\":{\"hypotheses\":[{\"hypothesis\":\"We show it\"}],\"journeyStepIndex\":1,"
            "\"priority\":\"medium\",\"problem\":\"결제 버튼이 안 보여요\",\"screen\":\"Pay\"}}");

  const auto calls = server_.tools().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"], fixture_text("chat/hypothesis_ko.txt"));
  // A one-shot question must not continue an earlier tool session.
  EXPECT_EQ(std::find(calls[0]["args"].begin(), calls[0]["args"].end(), "--resume"), calls[0]["args"].end());

  // Read back from the server after the reply: the old insight keeps index 0, the new one takes
  // index 1, and the chat's history and session stay untouched.
  const jobs::Job after = server_.job(id);
  ASSERT_EQ(after.result->at("insights").size(), 2u);
  EXPECT_EQ(after.result->at("insights")[1], json::parse(reply.body)["insight"]);
  EXPECT_TRUE(after.chat_history.empty());
  EXPECT_FALSE(after.cli_session_id.has_value());
}

// A client that hangs up: its tool is stopped, and the insight nobody will read is not added.
TEST_F(HypothesesTest, AClientThatHangsUpStopsTheToolAndAddsNothing) {
  const std::string id = complete_job();
  json slow = answer_rule(R"({"hypotheses": [{"hypothesis": "late"}]})");
  // The sleep goes before the answer line, so the hang-up comes while the tool is still working.
  slow["steps"].insert(slow["steps"].begin(), json{{"sleep_ms", 1500}});
  server_.tools().set_rule(slow);
  ::testing::internal::CaptureStderr();
  {
    // The client lives only in this block, and leaving it is the hang-up. The wait for one
    // recorded call ensures that a tool is running by then and that its pid can be read below.
    HttpClient client(server_.port());
    client.send(ChatServer::request("/generate-hypotheses", json{{"jobId", id}, {"problem", "p"}}));
    ASSERT_TRUE(eventually([&] { return server_.tools().calls().size() == 1; }));
  }
  // The limit is shorter than the tool's 1500 ms sleep, so a tool left to finish by itself would
  // normally still be alive when it runs out.
  EXPECT_TRUE(gone_within(server_.tools().calls()[0]["pid"].get<int>(), std::chrono::milliseconds(1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // past the tool's answer, had it run on
  EXPECT_EQ(server_.job(id).result->at("insights").size(), 1u);
  // Nobody failed: the hang-up is no error of the tool's.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(HypothesisMessageTest, GoldenMessageAndLanguageRule) {
  // size() counts bytes, not characters, so any edit that changes the block's length must change
  // this number too.
  EXPECT_EQ(texts::kHypothesisBlock.size(), 1022u);
  EXPECT_EQ(server::hypothesis_message("", "", "Too many steps", std::string("en")), fixture_text("chat/hypothesis_en.txt"));
  const std::string korean(texts::kHypothesisKorean);
  struct Case {
    std::optional<std::string> lang;
    bool korean;
  };
  // The match is on lowercase "ko" with or without a region: "KO" and the too short "k" both get
  // English, as does no language at all.
  for (const Case& c : {Case{"ko", true}, Case{"ko-KR", true}, Case{"KO", false}, Case{"k", false},
                        Case{std::nullopt, false}}) {
    const std::string message = server::hypothesis_message("s", "n", "p", c.lang);
    // The two checks together require the message to end with exactly one of the language lines,
    // not both or neither.
    EXPECT_EQ(message.ends_with("- " + korean + "\n"), c.korean) << c.lang.value_or("<none>");
    EXPECT_EQ(message.ends_with("- Write in English.\n"), !c.korean) << c.lang.value_or("<none>");
  }
  // A job without a result gives an empty context instead of an access to an empty optional.
  jobs::Job no_result;
  EXPECT_EQ(server::hypothesis_context(no_result), "");
}

TEST_F(HypothesesTest, ReplyStatuses) {
  const std::string id = complete_job();
  // This job has a result, so its 404 below comes from the status alone.
  const std::string running = server_.add_job(json::object(), "running");
  const std::string partial = server_.add_job(json{{"insights", json::array()}}, "partial");
  const std::string no_list = server_.add_job(json{{"journey", {{"steps", json::array()}}}});
  const std::string unknown_tool = server_.add_job(json::object(), "complete", "x");
  const json missing = {{"error", "Missing jobId or problem"}};
  const json not_found = {{"error", "Job not found or not complete"}};
  const json no_json = answer_rule("I cannot help with that.");
  const json failing = {{"steps", json::array({json{{"stderr", "boom"}}, json{{"exit", 3}}})}};
  struct Case {
    const char* name;
    json body;
    json rule;  // null: the tool is not asked
    int status;
    json reply;  // null: only the status is checked
    std::string notice;
  };
  // The last two cases show how the step index is treated: 9 is kept although no such step exists,
  // -1 becomes 0, and both leave the screen empty. Their answers have no hypotheses key, which
  // gives an empty list, not an error.
  const Case cases[] = {
      {"empty body", json::object(), nullptr, 400, missing, ""},
      {"not an object", json::array({1}), nullptr, 400, missing, ""},
      {"no problem", {{"jobId", id}}, nullptr, 400, missing, ""},
      {"problem not text", {{"jobId", id}, {"problem", 5}}, nullptr, 400, missing, ""},
      {"empty job id", {{"jobId", ""}, {"problem", "p"}}, nullptr, 400, missing, ""},
      {"unknown job", {{"jobId", "nope"}, {"problem", "p"}}, nullptr, 404, not_found, ""},
      {"running job", {{"jobId", running}, {"problem", "p"}}, nullptr, 404, not_found, ""},
      {"unknown tool", {{"jobId", unknown_tool}, {"problem", "p"}}, nullptr, 500,
       {{"error", "CLI not installed: Unknown CLI: x"}}, ""},
      {"answer without JSON", {{"jobId", id}, {"problem", "p"}}, no_json, 500,
       {{"error", "parse error: No JSON found in output"}},
       "[Ondrel] Hypothesis JSON parse error: No JSON found in output\n"},
      {"tool failure", {{"jobId", id}, {"problem", "p"}}, failing, 500, nullptr,
       "[Ondrel] Hypothesis generation CLI error: CLI execution failed: "},
      {"partial job, step beyond the journey", {{"jobId", partial}, {"problem", "p"}, {"stepIndex", 9}},
       answer_rule("{\"other\": true}"), 200,
       {{"insight", {{"hypotheses", json::array()}, {"journeyStepIndex", 9}, {"priority", "medium"},
                     {"problem", "p"}, {"screen", ""}}}},
       ""},
      {"negative step index", {{"jobId", no_list}, {"problem", "p"}, {"stepIndex", -1}}, answer_rule("{}"), 200,
       {{"insight", {{"hypotheses", json::array()}, {"journeyStepIndex", 0}, {"priority", "medium"},
                     {"problem", "p"}, {"screen", ""}}}},
       ""},
  };
  for (const auto& c : cases) {
    // The cases share one server whose call log keeps growing, so each compares against the count
    // before it.
    const std::size_t calls_before = server_.tools().calls().size();
    if (!c.rule.is_null()) server_.tools().set_rule(c.rule);
    ::testing::internal::CaptureStderr();
    auto [status, reply] = post(c.body);
    // Reading the text also ends the capture. This must happen in every round, as gtest allows
    // only one stderr capture at a time.
    const std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
    EXPECT_TRUE(reply.contains(c.status == 200 ? "insight" : "error")) << c.name;
    // Only the start is compared, because a tool failure's notice goes on after the expected text.
    // An empty expectation matches anything here, so the next check catches an unwanted notice.
    EXPECT_EQ(notice.substr(0, c.notice.size()), c.notice) << c.name;
    EXPECT_EQ(notice.empty(), c.notice.empty()) << c.name << ": " << notice;
    // A case with a rule must cost exactly one call, even when the tool fails. One without must
    // cost none, so a rule left over from an earlier case does no harm.
    EXPECT_EQ(server_.tools().calls().size(), calls_before + (c.rule.is_null() ? 0 : 1)) << c.name;
  }
  // The list began empty, so a partial job takes new insights just as a complete one does.
  EXPECT_EQ(server_.job(partial).result->at("insights").size(), 1u);
  // A result without an insights list is left as it was.
  EXPECT_EQ(*server_.job(no_list).result, (json{{"journey", {{"steps", json::array()}}}}));
}

TEST_F(HypothesesTest, ToolChoice) {
  // The tool exits with an error each time, since only which tool was asked matters here; both
  // replies are therefore 500.
  server_.tools().set_rule({{"steps", json::array({json{{"exit", 3}}})}});
  jobs::Job job = jobs::make_queued_job("p", "", std::nullopt, std::nullopt, std::nullopt);
  job.status = "complete";
  const std::string id = server_.jobs().create_job(job);
  const json body = {{"jobId", id}, {"problem", "p"}};

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post(body).first, 500);
  // The setting changes between two requests for the same job, which shows that the tool is chosen
  // per request and not fixed when the job is made.
  ASSERT_TRUE(server_.services().settings.set_active_cli("codex"));
  EXPECT_EQ(post(body).first, 500);
  ::testing::internal::GetCapturedStderr();

  std::vector<std::string> tools;
  for (const auto& call : server_.tools().calls()) tools.push_back(call["tool"]);
  // front() and back() on an empty vector are undefined, so the test must stop here if no call was
  // recorded.
  ASSERT_FALSE(tools.empty());
  // The first and last calls are compared, not the total, so the test does not depend on how many
  // calls one request makes.
  EXPECT_EQ(tools.front(), "gemini");
  EXPECT_EQ(tools.back(), "codex");
}

}  // namespace
}  // namespace ondrel::testing
