// GET /jobs/:id, /results/:id, /jobs and /jobs/latest through the real server over jobs put
// into the store: the ten-key view (partial result while running), the nine-key list items
// of complete jobs newest first, the file-key filter and the not-found replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/job_store.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

jobs::Job make_job(std::string id, std::string status, std::string created_at,
                   std::optional<std::string> file_key = std::nullopt) {
  jobs::Job job = jobs::make_queued_job("p-" + id, "claude", std::move(file_key), std::nullopt, std::nullopt);
  job.job_id = std::move(id);
  job.status = std::move(status);
  job.created_at = std::move(created_at);
  if (job.status == "complete") job.result = json{{"overallScore", 80}, {"job", job.job_id}};
  return job;
}

const json kJobNotFound = {{"error", "Job not found"}, {"status", "not_found"}};
const json kNoCompleted = {{"error", "No completed job found"}, {"status", "not_found"}};

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.at("jobs")) ids.push_back(item.at("jobId"));
  return ids;
}

TEST(JobView, ShowsTheTenKeysOfAJobAndBothPathsAgree) {
  AgentServer server;
  jobs::Job job = make_job("job-1", "complete", "2026-03-01T10:00:00.25+00:00", "FILE");
  job.cli = "codex";
  job.cli_model = "gpt-5";
  job.figma_page_id = "1:2";
  job.figma_page_name = "Checkout";
  job.cli_session_id = "sess";
  job.ui_context = "context";
  job.chat_history = {{"user", "Why?"}, {"assistant", "Because."}};
  server.services().jobs.create_job(job);

  const json expected = {
      {"chatHistory", json::array({{{"content", "Why?"}, {"role", "user"}}, {{"content", "Because."}, {"role", "assistant"}}})},
      {"cli", "codex"},
      {"cliModel", "gpt-5"},
      {"createdAt", "2026-03-01T10:00:00.25+00:00"},
      {"error", nullptr},
      {"figmaPageId", "1:2"},
      {"figmaPageName", "Checkout"},
      {"jobId", "job-1"},
      {"result", {{"job", "job-1"}, {"overallScore", 80}}},
      {"status", "complete"},
  };
  RawResponse by_jobs = server.send("GET", "/jobs/job-1");
  RawResponse by_results = server.send("GET", "/results/job-1");
  EXPECT_EQ(by_jobs.status, 200);
  EXPECT_EQ(by_jobs.body, expected.dump());  // sorted keys, compact
  EXPECT_EQ(by_results.body, by_jobs.body);
  // Extra segments are served as the same id.
  EXPECT_EQ(server.send("GET", "/jobs/job-1/extra").body, by_jobs.body);
}

TEST(JobView, ResultFollowsTheStatus) {
  AgentServer server;
  auto store = server.services().jobs;

  const std::string queued = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);

  const std::string running = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.update_status(running, "running");
  const json partial_insights = {{"insights", json::array({{{"title", "Low contrast"}}})}};
  store.set_partial_result(running, partial_insights, {"insights", "journey"});

  // Running with a stored result but no partial one: the stored result shows.
  jobs::Job stored_only = make_job("running-stored", "running", "2026-03-01T00:00:00+00:00");
  stored_only.result = json{{"journey", json::array()}};
  store.create_job(stored_only);

  const std::string failed = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.set_partial_result(failed, partial_insights, {"insights"});  // not running: ignored
  store.fail_job(failed, "CLI_ERROR", "CLI execution failed: boom");

  json view = server.get("/jobs/" + queued);
  EXPECT_EQ(view.size(), 10u);
  EXPECT_EQ(view["status"], "queued");
  EXPECT_EQ(view["result"], nullptr);
  EXPECT_EQ(view["error"], nullptr);
  EXPECT_EQ(view["chatHistory"], json::array());
  EXPECT_EQ(view["cliModel"], nullptr);
  EXPECT_EQ(view["figmaPageId"], nullptr);

  view = server.get("/jobs/" + running);
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["result"], partial_insights);

  EXPECT_EQ(server.get("/jobs/running-stored")["result"], (json{{"journey", json::array()}}));

  RawResponse failed_reply = server.send("GET", "/results/" + failed);
  view = json::parse(failed_reply.body);
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["result"], nullptr);
  EXPECT_NE(failed_reply.body.find(R"("error":{"message":"CLI execution failed: boom","type":"CLI_ERROR"})"),
            std::string::npos)
      << failed_reply.body;

  // Once complete, the final result replaces the partial one.
  const json final_result = {{"insights", json::array()}, {"overallScore", 70}};
  store.complete_job(running, core::dump(final_result), std::nullopt);
  view = server.get("/jobs/" + running);
  EXPECT_EQ(view["status"], "complete");
  EXPECT_EQ(view["result"], final_result);
}

TEST(JobView, UnknownIdsAreNotFound) {
  AgentServer server;
  server.services().jobs.create_job(make_job("Abc", "complete", "2026-03-01T00:00:00+00:00"));
  for (const char* target : {"/jobs/abc", "/results/ABC", "/jobs/nothing", "/results/%41bc"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(server.get(target), kJobNotFound);
  }
  EXPECT_EQ(server.get("/jobs/Abc")["jobId"], "Abc");
}

TEST(JobList, CompleteJobsNewestFirstWithTheFileKeyFilter) {
  AgentServer server;
  auto store = server.services().jobs;
  EXPECT_EQ(server.send("GET", "/jobs").body, R"({"jobs":[]})");
  EXPECT_EQ(server.get("/jobs/latest"), kNoCompleted);

  store.create_job(make_job("old", "complete", "2026-01-01T00:00:00+00:00", "A"));
  store.create_job(make_job("whole-second", "complete", "2026-02-01T00:00:00+00:00", "B"));
  store.create_job(make_job("half-second-later", "complete", "2026-02-01T00:00:00.5+00:00", "A"));
  store.create_job(make_job("no-key", "complete", "2026-01-15T00:00:00+00:00"));
  store.create_job(make_job("empty-key", "complete", "2025-12-01T00:00:00+00:00", ""));
  store.create_job(make_job("newest-failed", "failed", "2026-05-01T00:00:00+00:00", "A"));
  store.create_job(make_job("newest-running", "running", "2026-05-02T00:00:00+00:00", "A"));
  store.create_job(make_job("newest-queued", "queued", "2026-05-03T00:00:00+00:00", "A"));

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {"half-second-later", "whole-second", "no-key", "old", "empty-key"}},
      {"?figmaFileKey=A", {"half-second-later", "old"}},
      {"?figmaFileKey=B&other=1", {"whole-second"}},
      {"?figmaFileKey=", {"empty-key"}},
      {"?figmaFileKey=a", {}},
      {"?figmaFileKey=missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json list = server.get("/jobs" + c.query);
    EXPECT_EQ(ids_of(list), c.ids);
    const json latest = server.get("/jobs/latest" + c.query);
    if (c.ids.empty()) {
      EXPECT_EQ(latest, kNoCompleted);
    } else {
      EXPECT_EQ(latest.size(), 10u);
      EXPECT_EQ(latest["jobId"], c.ids.front());
      EXPECT_EQ(latest["status"], "complete");
    }
  }

  // A list item: the nine keys, with the file key and without error and chat history.
  const json items = server.get("/jobs?figmaFileKey=B")["jobs"];
  ASSERT_EQ(items.size(), 1u);
  const json expected = {
      {"cli", "claude"},         {"cliModel", nullptr},  {"createdAt", "2026-02-01T00:00:00+00:00"},
      {"figmaFileKey", "B"},     {"figmaPageId", nullptr}, {"figmaPageName", nullptr},
      {"jobId", "whole-second"}, {"result", {{"job", "whole-second"}, {"overallScore", 80}}},
      {"status", "complete"},
  };
  EXPECT_EQ(items[0], expected);
  EXPECT_EQ(server.get("/jobs")["jobs"][2]["figmaFileKey"], nullptr);

  // The latest job is the job view of that job.
  EXPECT_EQ(server.send("GET", "/jobs/latest?figmaFileKey=A").body,
            server.send("GET", "/jobs/half-second-later").body);
}

TEST(JobList, ARepeatedFileKeyIsRefusedByTheListOnly) {
  AgentServer server;
  RawResponse reply = server.send("GET", "/jobs?figmaFileKey=a&figmaFileKey=b");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Invalid query string");
  // /jobs/latest falls through to the view of the id "latest".
  EXPECT_EQ(server.get("/jobs/latest?figmaFileKey=a&figmaFileKey=b"), kJobNotFound);
}

}  // namespace
}  // namespace ondrel::testing
