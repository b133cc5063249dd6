// POST /chat through the real server: one JSON reply, what is stored, the refusals and the
// permit given back on every way out.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "chat_server.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "support/eventually.h"

namespace ondrel::testing {
namespace {

using jobs::ChatMessage;
using namespace std::chrono_literals;

// Without a displayMessage the message itself is what the history shows; a test that wants them to
// differ adds the field.
json chat_body(const std::string& job_id, const std::string& message) {
  return {{"jobId", job_id}, {"message", message}};
}

// Refusals and tool failures also come with status 200 and an "error" field, so this serves them
// as well as answers.
json reply_json(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  return json::parse(reply.body);
}

class ChatRouteTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so jobs, recorded calls and the three
  // permits start afresh.
  ChatServer server_;
};

TEST_F(ChatRouteTest, AnswersStoresAndRepliesWithTheHistory) {
  // Each frame carries different image data, so each can be looked for by itself in the tool's
  // input.
  json project = {{"frames", json::array({{{"id", "1"}, {"imageData", "data:image/png;base64,QUFB"}},
                                          {{"id", "2"}, {"imageData", "data:image/png;base64,QkJC"}},
                                          {{"id", "3"}, {"imageData", "data:image/png;base64,Q0ND"}},
                                          {{"id", "4"}, {"imageData", "data:image/png;base64,RERE"}}})}};
  const std::string project_id = server_.jobs().projects().store_project(imported(project));
  jobs::Job job = jobs::make_queued_job(project_id, "claude", std::nullopt, std::nullopt, std::nullopt);
  // A partial analysis may be chatted about, just like a complete one.
  job.status = "partial";
  job.cli_session_id = "s-old";
  const std::string id = server_.jobs().create_job(std::move(job));
  // The piece and the final result differ on purpose: the reply and the history must hold the
  // result's text, not the piece's.
  server_.tools().set_rule(claude_rule({delta_step("A"), result_step("A long answer", "s-new")}));

  json body = chat_body(id, "The long question");
  // Present but empty, which is not the same as absent: the history keeps the empty text while the
  // tool is still asked the long question.
  body["displayMessage"] = "";
  RawResponse reply = server_.post("/chat", body);
  // Compared as bytes, so the sorted order of the keys counts too.
  EXPECT_EQ(reply.body,
            "{\"chatHistory\":[{\"content\":\"\",\"role\":\"user\"},{\"content\":\"A long answer\",\"role\":\"assistant\"}],"
            "\"response\":\"A long answer\"}");
  EXPECT_EQ(server_.job(id).cli_session_id, "s-new");
  // Read without polling: on this route the permit must be back by the time the client has its
  // reply.
  EXPECT_EQ(server_.services().analysis_permits.available(), 3u);

  // The tool got the first three screenshots, not the fourth, and the long question.
  const auto calls = server_.tools().calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string input = calls[0]["stdin"];
  for (const char* data : {"QUFB", "QkJC", "Q0ND"}) EXPECT_NE(input.find(data), std::string::npos) << data;
  EXPECT_EQ(input.find("RERE"), std::string::npos);
  EXPECT_NE(input.find("The long question"), std::string::npos);

  // An answer without a session id keeps the stored one.
  server_.tools().set_rule(claude_rule({result_step("Again")}));
  json again = reply_json(server_.post("/chat", chat_body(id, "Q2")));
  EXPECT_EQ(again["response"], "Again");
  // Two messages from the first turn and two from this one.
  EXPECT_EQ(again["chatHistory"].size(), 4u);
  EXPECT_EQ(server_.job(id).cli_session_id, "s-new");
}

// However the import body was written, the chat finds each frame's screenshot where the
// import saw it.
TEST_F(ChatRouteTest, ScreenshotsReachTheToolWhateverTheImportBodysLayout) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"compact",
       R"({"frames":[{"id":"1","imageData":"data:image/png;base64,QUFB"},{"id":"2","imageData":"data:image/png;base64,QkJC"}]})"},
      {"a space after every colon",
       R"({"frames": [{"id": "1", "imageData": "data:image/png;base64,QUFB"}, {"id": "2", "imageData": "data:image/png;base64,QkJC"}]})"},
      {"newlines and indentation",
       "{\n  \"frames\": [\n    {\n      \"id\": \"1\",\n      \"imageData\" :\n\t\"data:image/png;base64,QUFB\"\n    },\n"
       "    {\r\n      \"id\": \"2\",\r\n      \"imageData\":\r\n        \"data:image/png;base64,QkJC\"\r\n    }\n  ]\n}\n"},
      {"the key given twice",
       R"({"frames": [{"imageData": "data:image/png;base64,WFhY", "id": "1", "imageData":  "data:image/png;base64,QUFB"},)"
       R"( {"id": "2", "imageData": 7, "imageData":   "data:image/png;base64,QkJC"}]})"},
  };
  server_.tools().set_rule(claude_rule({result_step("Seen")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text, because building a json value and dumping it would bring every case to the
    // same layout.
    const json imported = json_reply(request_once(server_.port(), "POST", "/import", c.body));
    ASSERT_TRUE(imported.contains("projectId")) << imported;
    jobs::Job job = jobs::make_queued_job(imported["projectId"], "claude", std::nullopt, std::nullopt, std::nullopt);
    job.status = "complete";
    const std::string id = server_.jobs().create_job(std::move(job));
    // Calls add up over the cases, so each one is judged by the difference.
    const std::size_t before = server_.tools().calls().size();
    EXPECT_EQ(reply_json(server_.post("/chat", chat_body(id, "Q")))["response"], "Seen");

    const auto calls = server_.tools().calls();
    ASSERT_EQ(calls.size(), before + 1);
    const std::string input = calls.back()["stdin"];
    for (const char* data : {"QUFB", "QkJC"}) EXPECT_NE(input.find(data), std::string::npos) << data;
    EXPECT_EQ(input.find("WFhY"), std::string::npos);  // the last value of a repeated key counts
  }
}

TEST_F(ChatRouteTest, RefusalsAndFailures) {
  // A null tool_rule sets no rule. When known is false the request names another id, but the job
  // is still made, so its history can be checked to have stayed empty.
  struct Case {
    const char* name;
    std::string status;
    std::string cli;
    bool known;
    json tool_rule;
    std::string error;
    bool question_stored;
  };
  // The piece sent before the failure must appear neither in the error nor in the history. What
  // the tool wrote to standard error becomes the error's text.
  const json failing = claude_rule({delta_step("partial"), json{{"stderr", "boom"}}, json{{"exit", 3}}});
  const Case cases[] = {
      {"unknown job", "complete", "claude", false, nullptr, "Job not found", false},
      {"running", "running", "claude", true, nullptr, "Analysis not complete yet", false},
      {"failed", "failed", "claude", true, nullptr, "Analysis not complete yet", false},
      {"unknown tool", "complete", "x", true, nullptr, "CLI not installed: Unknown CLI: x", true},
      {"tool failure", "complete", "claude", true, failing,
       "CLI execution failed: boom", true},
  };
  for (const auto& c : cases) {
    if (!c.tool_rule.is_null()) server_.tools().set_rule(c.tool_rule);
    const std::string id = server_.add_job(json::object(), c.status, c.cli);
    json reply = reply_json(server_.post("/chat", chat_body(c.known ? id : "nope", "Why?")));
    EXPECT_EQ(reply, (json{{"error", c.error}})) << c.name;
    // Shows where the question is stored: after the job and its status are accepted, but before
    // the tool is looked up. Later failures therefore leave a question without an answer.
    EXPECT_EQ(server_.job(id).chat_history,
              (c.question_stored ? std::vector<ChatMessage>{{"user", "Why?"}} : std::vector<ChatMessage>{}))
        << c.name;
    EXPECT_EQ(server_.services().analysis_permits.available(), 3u) << c.name;
  }
}

// Clients that hang up while their tools work: each request is dropped as a whole, its tool
// stopped and its permit free at once, and no answer is stored for nobody.
TEST_F(ChatRouteTest, ClientsThatHangUpFreeTheirPermitsAndStoreNothing) {
  const std::string id = server_.add_job(json{{"overallScore", 1}});
  server_.tools().set_rule(claude_rule({json{{"sleep_ms", 30000}}, result_step("late")}));
  {
    // Leaving this block destroys the clients and closes their connections, which is the hang-up
    // under test. Sending does not wait for a reply, so all three requests are open together.
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpClient>(server_.port()));
      clients.back()->send(ChatServer::request("/chat", chat_body(id, "Q" + std::to_string(i))));
    }
    // Waits until every tool has started; a client leaving earlier would not show that a running
    // tool is stopped.
    ASSERT_TRUE(eventually([&] { return server_.tools().calls().size() == 3; }));
    EXPECT_EQ(server_.services().analysis_permits.available(), 0u);
  }
  // Five seconds is far below the tool's sleep of thirty, so permits that return in time mean the
  // tools were stopped and did not finish by themselves.
  EXPECT_TRUE(server_.permits_become(3, 5000ms));
  for (const auto& call : server_.tools().calls()) EXPECT_TRUE(gone_within(call["pid"].get<int>(), 5000ms));

  server_.tools().set_rule(claude_rule({result_step("served")}));
  json reply = reply_json(server_.post("/chat", chat_body(id, "Q3")));
  EXPECT_EQ(reply["response"], "served");
  // Gives an answer stored by mistake time to show up before the history is read.
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> answers;
  // Only answers are collected; whether the dropped requests' questions stay in the history is not
  // checked here.
  for (const auto& message : server_.job(id).chat_history) {
    if (message.role == "assistant") answers.push_back(message.content);
  }
  EXPECT_EQ(answers, std::vector<std::string>{"served"});
  EXPECT_EQ(server_.tools().calls().size(), 4u);  // no fallback run for a dropped request
}

// An answer line that is not JSON (a number too large for a double) is no result line: with
// no other, the tool's whole output is the answer, as for any output that is not JSON.
TEST_F(ChatRouteTest, AnAnswerWithANumberTooLargeForADoubleIsText) {
  const std::string id = server_.add_job(json::object());
  // A double ends near 1.8e308, so 1e999 makes the whole line unreadable as JSON. Its session id
  // is lost with it, which is why the job must end up with none.
  const std::string line = R"({"type": "result", "result": "Big", "session_id": "s-big", "n": 1e999})";
  // Written as raw output, line break included, so the break is part of the expected answer as
  // well.
  server_.tools().set_rule(claude_rule({json{{"stdout", line + "\n"}}}));
  json reply = reply_json(server_.post("/chat", chat_body(id, "Q")));
  EXPECT_EQ(reply["response"], line + "\n");
  EXPECT_EQ(server_.job(id).cli_session_id, std::nullopt);
  EXPECT_EQ(server_.services().analysis_permits.available(), 3u);
}

// Builds its own server because the time limit is fixed at construction. The tool sleeps 5000 ms
// against a limit of 300 ms, and the question stays stored without an answer.
TEST(ChatRouteTimeoutTest, ATimedOutToolGivesTheTimeoutText) {
  server::ChatConfig chat = ChatServer::short_chat_config();
  chat.chat_timeout = std::chrono::milliseconds(300);
  ChatServer server(chat);
  const std::string id = server.add_job(json::object());
  server.tools().set_rule(claude_rule({json{{"sleep_ms", 5000}}}));
  EXPECT_EQ(reply_json(server.post("/chat", chat_body(id, "Q"))), (json{{"error", "Timeout after 300ms"}}));
  EXPECT_EQ(server.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
  EXPECT_EQ(server.services().analysis_permits.available(), 3u);
}

}  // namespace
}  // namespace ondrel::testing
