// GET /jobs/:id, /results/:id, /jobs and /jobs/latest through the real server over jobs put
// into the store: the ten-key view (partial result while running), the nine-key list items
// of complete jobs newest first, the file-key filter and the not-found replies.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/job_fixtures.h"
#include "jobs/job_store.h"
#include "support/eventually.h"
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

// Everything the server sends on a connection until it closes it.
std::string read_to_end(HttpClient& client) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const auto n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A reply as the bytes on the wire, for a request that ends its connection.
std::string raw_reply(std::uint16_t port, std::string_view request) {
  HttpClient client(port);
  client.send(request);
  return read_to_end(client);
}

// What a client gets for a running job's view, byte for byte, head included, is the view
// joined from its values, at every step of a partial result that grows by awkward values, in
// each form of GET that reads it.
TEST(JobView, ARunningJobsViewIsSentAsItsJoinedText) {
  AgentServer server;
  auto store = server.services().jobs;
  const std::vector<std::string> keys = {"insights", "journey", "z", "a"};
  jobs::Job job = jobs::make_queued_job("p", "claude", "FILE", "1:2", "Page \u2028 \"x\"");
  job.job_id = "running-1";
  job.created_at = "2026-03-01T10:00:00+00:00";
  store.create_job(job);
  store.update_status(job.job_id, "running");
  job.status = "running";

  // Values as the one reader gives them: escapes, U+2028, a surrogate pair, numbers written
  // every which way, a repeated key, keys out of order, white space, values not objects.
  const std::vector<std::string> texts = {
      R"({"t":"a\u00e9\"\\\n\u2028\ud83d\ude00\u0001","n":1.0})",
      R"([1e5, -0, 1e-400, 123456789012345678901234567890, 18446744073709551615, -9223372036854775808])",
      R"({ "b" : 2 , "a" : 1 , "a" : 3 })",
      R"("just text \u2029")",
      R"(null)",
      R"({})",
      R"([])",
      R"({"deep":[[[{"x":[]}]]],"e":"","f":false})",
  };
  std::vector<json> values;
  for (const auto& text : texts) values.push_back(core::parse_json(text).value());

  json expected;  // the partial result; null until one is set
  const auto as_object = [&]() -> json& {
    if (!expected.is_object()) expected = json::object();
    return expected;
  };
  using Step = std::function<void()>;
  const auto set = [&](json value) -> Step {
    return [&, value] {
      store.set_partial_result(job.job_id, value, keys);
      if (!value.is_object()) {
        expected = value;
        return;
      }
      json& object = as_object();
      for (const auto& [key, member] : value.items()) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) object[key] = member;
      }
    };
  };
  const auto extend = [&](std::string key, json::array_t items) -> Step {
    return [&, key, items] {
      store.extend_partial_list(job.job_id, key, items, keys);
      json& list = as_object()[key];
      if (!list.is_array()) list = json::array();
      for (const auto& item : items) list.push_back(item);
    };
  };
  std::vector<std::pair<std::string, Step>> steps = {
      {"no partial result", [] {}},
      {"a list", extend("insights", {values[0], values[1]})},
      {"not an object", set(values[3])},
      {"null", set(values[4])},
      {"an object again", set(json{{"z", values[2]}, {"a", values[1]}, {"ignored", 1}})},
      {"a list after a member", extend("journey", {values[5], values[6], values[7]})},
      {"a list set whole, then extended", set(json{{"insights", json::array({values[0]})}})},
      {"extended", extend("insights", {values[1]})},
      {"an empty list, then extended", set(json{{"journey", json::array()}})},
      {"extended from empty", extend("journey", {values[3]})},
      {"a member that was a list", extend("z", {values[4]})},
  };
  // Past a write's batch of pieces, one more at a time.
  for (int i = 0; i < 100; ++i) steps.emplace_back("run " + std::to_string(i), extend("insights", {values[i % 8]}));

  const auto head = [](std::string_view connection, std::size_t length, std::string_view origin = {}) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (!origin.empty()) out += "Access-Control-Allow-Origin: " + std::string(origin) + "\r\n";
    out += connection;
    return out + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string target = "/jobs/" + job.job_id;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    job.partial_result = expected.is_null() ? std::nullopt : std::optional(expected);
    const std::string body = jobs::test::view_of(job);
    ASSERT_EQ(json::parse(body).at("result"), expected);
    EXPECT_EQ(raw_reply(server.port(), http_request("GET", target, "Connection: close\r\n")),
              head("Connection: close\r\n", body.size()) + body);
    EXPECT_EQ(raw_reply(server.port(), http_request("GET", "/results/" + job.job_id,
                                                    "Connection: close\r\nOrigin: null\r\n")),
              head("Connection: close\r\n", body.size(), "null") + body);
    // HTTP/1.0.
    std::string old_request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:21212\r\n\r\n";
    std::string old_head = head("", body.size());
    old_head.replace(0, 8, "HTTP/1.0");
    EXPECT_EQ(raw_reply(server.port(), old_request), old_head + body);
    // Kept alive: two replies back to back on one connection, framed by their lengths.
    HttpClient client(server.port());
    client.send(http_request("GET", target) + http_request("GET", target));
    for (int i = 0; i < 2; ++i) {
      RawResponse reply = client.read_response();
      EXPECT_EQ(reply.body, body);
      EXPECT_EQ(reply.header("content-length"), std::to_string(body.size()));
      EXPECT_FALSE(reply.closes());
    }
  }
}

// A client that leaves while a long view is being written to it, closing or resetting the
// connection, ends only its own reply: the view is let go and others still get it whole.
TEST(JobView, AClientLeavingMidWriteEndsOnlyItsReply) {
  AgentServer server;
  auto store = server.services().jobs;
  const std::vector<std::string> keys = {"insights"};
  jobs::Job job = jobs::make_queued_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  job.job_id = "long";
  job.created_at = "2026-03-01T10:00:00+00:00";
  store.create_job(job);
  store.update_status(job.job_id, "running");
  job.status = "running";
  json insights = json::array();
  // 12 MB in 1,200 runs: far more than the sockets hold between them.
  for (int run = 0; run < 1200; ++run) {
    json::array_t items;
    for (int i = 0; i < 10; ++i) items.push_back(json{{"text", std::string(1000, 'a' + run % 26)}, {"n", i}});
    for (const auto& item : items) insights.push_back(item);
    store.extend_partial_list(job.job_id, "insights", std::move(items), keys);
  }
  const std::string target = "/jobs/" + job.job_id;

  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::weak_ptr<const jobs::ViewText> left;
    {
      HttpClient leaving(server.port());
      const int small = 16 * 1024;
      ASSERT_EQ(::setsockopt(leaving.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      leaving.send(http_request("GET", target));
      std::string got;
      char buffer[16 * 1024];
      while (got.size() < 64 * 1024) {
        const auto n = ::recv(leaving.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
      left = store.made_view(job.job_id);
      ASSERT_FALSE(left.expired());
      if (reset) {
        const linger hard{1, 0};
        ASSERT_EQ(::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
      }
    }
    // A change, then a view of it made for another client: nothing holds the old one but the
    // reply that was cut off.
    json::array_t more = {json{{"after", reset}}};
    insights.push_back(more.front());
    store.extend_partial_list(job.job_id, "insights", std::move(more), keys);
    job.partial_result = json{{"insights", insights}};
    const std::string body = jobs::test::view_of(job);
    RawResponse whole = server.send("GET", target);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == body) << "a view of " << whole.body.size() << " bytes, not " << body.size();
    EXPECT_TRUE(eventually([&] { return left.expired(); })) << "the cut-off reply still holds its view";
  }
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
