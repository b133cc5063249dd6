// POST /chat/stream through the real server: the exact lines, what is stored and when, the
// refusals, the shared permits, a client that leaves, and a client that stops reading.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "chat_server.h"
#include "core/deadline.h"
#include "core/select.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/chat/chat_context.h"
#include "server/chat/chat_stream.h"
#include "server/chat/chat_texts.h"
#include "support/eventually.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
using jobs::ChatMessage;
namespace texts = server::chat_texts;

json chat_body(const std::string& job_id, const std::string& message) {
  return {{"jobId", job_id}, {"message", message}};
}

// A turn whose tool said more after its client left: counted, and while `hold` is set kept
// from stopping the tool until the tool's own end cancels the wait.
boost::asio::awaitable<void> after_more(std::atomic<bool>& hold, std::atomic<int>& seen) {
  ++seen;
  if (hold) co_await core::sleep_until(core::deadline_after(std::chrono::seconds(20)));
}

// After the client of question "Q" left: the answer it was shown (`shown`) is stored with
// the tool's new session "s-new" when `stored`, and nothing changes otherwise. The answer is
// stored after the permit is given back; an answer not stored is given time to show up wrongly.
void expect_kept_after_departure(const ChatServer& server, const std::string& id, bool stored,
                                 const std::string& shown) {
  if (stored) {
    EXPECT_TRUE(eventually([&] { return server.job(id).chat_history.size() == 2; }));
  } else {
    std::this_thread::sleep_for(100ms);
  }
  const jobs::Job after = server.job(id);
  if (stored) {
    EXPECT_EQ(after.chat_history, (std::vector<ChatMessage>{{"user", "Q"}, {"assistant", shown}}));
    EXPECT_EQ(after.cli_session_id, "s-new");
  } else {
    EXPECT_EQ(after.chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
    EXPECT_EQ(after.cli_session_id, "s-old");
  }
}

class ChatStreamTest : public ::testing::Test {
 protected:
  static server::ChatConfig chat_config(std::atomic<bool>& hold, std::atomic<int>& seen) {
    server::ChatConfig config = ChatServer::short_chat_config();
    config.on_more_after_departure = [&hold, &seen] { return after_more(hold, seen); };
    return config;
  }

  std::atomic<bool> hold_more_{false};
  std::atomic<int> more_seen_{0};
  ChatServer server_{chat_config(hold_more_, more_seen_)};
};

TEST_F(ChatStreamTest, DeltasThenTheStoredAnswerThenDone) {
  const std::string id = server_.add_job(json{{"overallScore", 70}});
  server_.jobs().update_session_id(id, "s-old");
  server_.tools().set_rule(claude_rule({delta_step("Hel"), delta_step("lo \"w\"\n"), delta_step("\xc3\xb6"),
                                        result_step("Hello, final", "s-new")}));
  const jobs::Job before = server_.job(id);

  json body = chat_body(id, "What is wrong with step 2?");
  body["displayMessage"] = "Step 2?";
  RawResponse reply = server_.post("/chat/stream", body);

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(reply.body,
            "{\"text\":\"Hel\",\"type\":\"delta\"}\n"
            "{\"text\":\"lo \\\"w\\\"\\n\",\"type\":\"delta\"}\n"
            "{\"text\":\"\xc3\xb6\",\"type\":\"delta\"}\n"
            "{\"type\":\"done\"}\n");
  EXPECT_EQ(reply.chunks.size(), 4u);  // one chunk per line

  // The done line comes after the answer is stored: the store shows it at once.
  const jobs::Job after = server_.job(id);
  EXPECT_EQ(after.chat_history,
            (std::vector<ChatMessage>{{"user", "Step 2?"}, {"assistant", "Hello, final"}}));
  EXPECT_EQ(after.cli_session_id, "s-new");
  EXPECT_TRUE(server_.permits_become(3));

  // The tool resumed the stored session and was asked `message` under the context built
  // before the question was stored.
  const auto calls = server_.tools().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"], server::build_chat_context(before) + "\n\nUser question:\nWhat is wrong with step 2?");
  const auto& args = calls[0]["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "s-old"), args.end()) << args.dump();

  // The next turn resumes the new session and carries the first turn in its context.
  server_.tools().set_rule(claude_rule({result_step("Second")}));
  reply = server_.post("/chat/stream", chat_body(id, "And step 3?"));
  EXPECT_EQ(reply.body, texts::kDoneLine);  // an answer without pieces: only the done line
  const auto second = server_.tools().calls().at(1);
  EXPECT_NE(std::find(second["args"].begin(), second["args"].end(), "s-new"), second["args"].end());
  EXPECT_NE(second["stdin"].get<std::string>().find("[user]: Step 2?\n[assistant]: Hello, final\n"),
            std::string::npos);
  EXPECT_EQ(server_.job(id).cli_session_id, "s-new");  // an answer without a session keeps it
  EXPECT_EQ(server_.job(id).chat_history.back(), (ChatMessage{"assistant", "Second"}));
}

// The streamed lines are the dumps of their values, keys sorted, to the byte: escapes, control
// characters, characters beyond the first plane, and invalid UTF-8 replaced.
TEST(ChatStreamLines, AreTheDumpsOfTheirValues) {
  const std::string texts[] = {"", "plain", "q\"b\\s/n\n\t\r\b\f", std::string("nul\0one", 7), "\x01\x1f\x7f",
                               "\xc3\xb6 \xe2\x9c\x93 \xf0\x9f\x98\x80", "cut \xf0\x9f", "bad \xff\xfe end",
                               std::string(70'000, 'x') + "\xc3", "\xe2\x80\xa8 \xe2\x80\xa9",
                               std::string(3000, '"') + std::string(3000, '\x02')};
  for (const auto& text : texts) {
    EXPECT_EQ(server::delta_line(text), core::dump(json{{"text", text}, {"type", "delta"}}) + "\n") << text.substr(0, 40);
    EXPECT_EQ(server::error_line(text), core::dump(json{{"message", text}, {"type", "error"}}) + "\n");
  }
}

TEST_F(ChatStreamTest, RefusalsAreOneLine) {
  struct Case {
    const char* name;
    std::string status;
    std::string cli;
    bool known;
    std::string line;
    bool question_stored;
  };
  const Case cases[] = {
      {"unknown job", "complete", "claude", false, std::string(texts::kUnknownJobLine), false},
      {"queued", "queued", "claude", true, std::string(texts::kNotFinishedLine), false},
      {"running", "running", "claude", true, std::string(texts::kNotFinishedLine), false},
      {"failed", "failed", "claude", true, std::string(texts::kNotFinishedLine), false},
      {"unknown tool", "complete", "x", true, "{\"message\":\"CLI not installed: Unknown CLI: x\",\"type\":\"error\"}\n",
       true},
  };
  server_.tools().set_rule(claude_rule({result_step("never asked")}));
  for (const auto& c : cases) {
    const std::string id = server_.add_job(json::object(), c.status, c.cli);
    RawResponse reply = server_.post("/chat/stream", chat_body(c.known ? id : "no-such-job", "Why?"));
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.header("content-type"), "application/x-ndjson") << c.name;
    EXPECT_EQ(reply.body, c.line) << c.name;
    const auto history = server_.job(id).chat_history;
    EXPECT_EQ(history, (c.question_stored ? std::vector<ChatMessage>{{"user", "Why?"}} : std::vector<ChatMessage>{}))
        << c.name;
    EXPECT_TRUE(server_.permits_become(3)) << c.name;
  }
  EXPECT_TRUE(server_.tools().calls().empty());
}

TEST_F(ChatStreamTest, PartialJobsAreFinished) {
  const std::string id = server_.add_job(std::nullopt, "partial");
  server_.tools().set_rule(claude_rule({delta_step("ok"), result_step("ok")}));
  RawResponse reply = server_.post("/chat/stream", chat_body(id, "Q"));
  EXPECT_EQ(reply.body, "{\"text\":\"ok\",\"type\":\"delta\"}\n{\"type\":\"done\"}\n");
  EXPECT_EQ(server_.job(id).chat_history.size(), 2u);
}

TEST_F(ChatStreamTest, BusyWhileThreePermitsAreHeld) {
  const std::string id = server_.add_job(json::object());
  std::vector<core::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*server_.services().analysis_permits.try_acquire());

  // The permit comes first: even an unknown job is told the server is busy.
  EXPECT_EQ(server_.post("/chat/stream", chat_body("no-such-job", "Q")).body, texts::kBusyLine);
  EXPECT_EQ(server_.post("/chat/stream", chat_body(id, "Q")).body, texts::kBusyLine);
  RawResponse plain = server_.post("/chat", chat_body(id, "Q"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(json::parse(plain.body), (json{{"error", "Too many concurrent requests. Please try again."}}));
  EXPECT_TRUE(server_.job(id).chat_history.empty());
  EXPECT_EQ(server_.services().analysis_permits.available(), 0u);

  held.pop_back();
  server_.tools().set_rule(claude_rule({result_step("now")}));
  EXPECT_EQ(server_.post("/chat/stream", chat_body(id, "Q")).body, texts::kDoneLine);
  EXPECT_TRUE(server_.permits_become(1));
}

TEST_F(ChatStreamTest, ToolFailureMidStreamEndsWithOneErrorLine) {
  const std::string id = server_.add_job(json::object());
  server_.tools().set_rule(claude_rule({delta_step("a"), delta_step("b"), json{{"stderr", "boom"}}, json{{"exit", 3}}}));
  RawResponse reply = server_.post("/chat/stream", chat_body(id, "Q"));
  EXPECT_EQ(reply.body,
            "{\"text\":\"a\",\"type\":\"delta\"}\n"
            "{\"text\":\"b\",\"type\":\"delta\"}\n"
            "{\"message\":\"CLI execution failed: CLI exited with status: exit status: 3\",\"type\":\"error\"}\n");
  EXPECT_EQ(server_.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
  EXPECT_TRUE(server_.permits_become(3));
}

TEST_F(ChatStreamTest, AClientThatLeavesAfterTwoDeltasStoresNoAnswer) {
  const std::string id = server_.add_job(json::object());
  server_.jobs().update_session_id(id, "s-old");
  // Two pieces, then a long pause in which the client leaves while the tool is silent, then
  // the answer with a new session.
  server_.tools().set_rule(
      claude_rule({delta_step("one"), delta_step("two"), json{{"sleep_ms", 30000}}, result_step("the answer", "s-new")}));

  {
    HttpClient client(server_.port());
    client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
    RawResponse head = client.read_head_and_first_chunk();
    EXPECT_EQ(head.chunks.at(0), "{\"text\":\"one\",\"type\":\"delta\"}\n");
    EXPECT_EQ(client.read_chunk(), "{\"text\":\"two\",\"type\":\"delta\"}\n");
  }
  const auto calls = server_.tools().calls();
  ASSERT_EQ(calls.size(), 1u);

  // Nobody is left to answer: the silent tool is stopped and its permit is free at once.
  EXPECT_TRUE(server_.permits_become(3, 5000ms));
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 5000ms));
  std::this_thread::sleep_for(100ms);
  const jobs::Job after = server_.job(id);
  EXPECT_EQ(after.chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
  EXPECT_EQ(after.cli_session_id, "s-old");
  EXPECT_EQ(server_.tools().calls().size(), 1u);  // no fresh run after the stopped one
}

// Clients that leave once every piece has reached them, before the closing line. A tool that
// then ends its run has given the answer they were shown: it is stored. One that says more
// instead is stopped at its next piece, and nothing is stored; so too when it says more and
// ends at once, its end coming before the turn stops it.
TEST_F(ChatStreamTest, AClientThatLeavesAfterEveryPieceKeepsTheAnswerItWasShown) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool stored;
    bool end_comes_first;  // the turn is held once the tool said more
  };
  const Case cases[] = {
      {"the tool ends its run", {delta_step("one"), delta_step("two"), result_step("onetwo", "s-new"), json{{"sleep_ms", 150}}},
       true, false},
      {"the tool says more",
       {delta_step("one"), delta_step("two"), json{{"sleep_ms", 100}}, delta_step("three"), json{{"sleep_ms", 30000}},
        result_step("onetwothree", "s-new")},
       false, false},
      {"the tool says more and ends at once",
       {delta_step("one"), delta_step("two"), json{{"sleep_ms", 100}}, delta_step("three"),
        result_step("onetwothree", "s-new")},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold_more_ = c.end_comes_first;
    const int seen_before = more_seen_;
    const std::string id = server_.add_job(json::object());
    server_.jobs().update_session_id(id, "s-old");
    server_.tools().set_rule(claude_rule(c.steps));
    const std::size_t before = server_.tools().calls().size();
    {
      HttpClient client(server_.port());
      client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
      RawResponse head = client.read_head_and_first_chunk();
      EXPECT_EQ(head.chunks.at(0), "{\"text\":\"one\",\"type\":\"delta\"}\n");
      EXPECT_EQ(client.read_chunk(), "{\"text\":\"two\",\"type\":\"delta\"}\n");
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_.permits_become(3, 3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // not the tool's 30 s
    const auto calls = server_.tools().calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_TRUE(gone_within(calls.back()["pid"].get<int>(), 3000ms));
    // The further piece came after the client had left.
    EXPECT_EQ(more_seen_ - seen_before, c.stored ? 0 : 1);
    expect_kept_after_departure(server_, id, c.stored, "onetwo");
  }
}

// The same with screenshots: Claude then sends the whole text so far, at 500 bytes of growth.
// A snapshot after the client left is a further piece, even from a tool that then ends in time.
TEST(ChatStreamImageTest, AClientThatLeavesAfterEverySnapshotKeepsTheAnswerItWasShown) {
  // Time enough for a loaded machine to see the run end.
  server::ChatConfig chat = ChatServer::short_chat_config();
  chat.finish_after_departure = std::chrono::milliseconds(5000);
  ChatServer server_(chat);
  const std::string first(600, 'a');
  const std::string more(600, 'b');
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool stored;
  };
  const Case cases[] = {
      {"the tool ends its run", {delta_step(first), json{{"sleep_ms", 200}}, result_step(first, "s-new")}, true},
      {"the tool says more",
       {delta_step(first), json{{"sleep_ms", 1000}}, delta_step(more), json{{"sleep_ms", 100}},
        result_step(first + more, "s-new")},
       false},
  };
  json project = {{"frames", json::array({{{"id", "1"}, {"imageData", "data:image/png;base64,QUFB"}}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::Job job = jobs::make_queued_job(server_.jobs().projects().store_project(imported(project)), "claude", std::nullopt,
                                          std::nullopt, std::nullopt);
    job.status = "complete";
    job.cli_session_id = "s-old";
    const std::string id = server_.jobs().create_job(std::move(job));
    server_.tools().set_rule(claude_rule(c.steps));
    const std::size_t before = server_.tools().calls().size();
    {
      HttpClient client(server_.port());
      client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
      RawResponse head = client.read_head_and_first_chunk();
      EXPECT_EQ(head.chunks.at(0), "{\"text\":\"" + first + "\",\"type\":\"delta\"}\n");
    }
    EXPECT_TRUE(server_.permits_become(3, 8000ms));
    const auto calls = server_.tools().calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_NE(calls.back()["stdin"].get<std::string>().find("QUFB"), std::string::npos);
    EXPECT_TRUE(gone_within(calls.back()["pid"].get<int>(), 3000ms));
    expect_kept_after_departure(server_, id, c.stored, first);
  }
}

// A chat on screenshots whose client reads slowly: snapshots in between may be dropped while
// the channel is full, but the last one, the whole answer, waits for room and is the last text
// line before the done line.
TEST(ChatStreamImageTest, ASlowClientStillGetsTheWholeAnswerLast) {
  server::ChatConfig chat = ChatServer::short_chat_config();
  chat.chat_timeout = std::chrono::milliseconds(60'000);
  ChatServer server_(chat);
  const std::string piece(100, 'p');
  const std::string whole(100'000, 'p');
  json pieces = delta_step(piece);
  pieces["repeat"] = 1000;
  json project = {{"frames", json::array({{{"id", "1"}, {"imageData", "data:image/png;base64,QUFB"}}})}};
  jobs::Job job = jobs::make_queued_job(server_.jobs().projects().store_project(imported(project)), "claude", std::nullopt,
                                        std::nullopt, std::nullopt);
  job.status = "complete";
  const std::string id = server_.jobs().create_job(std::move(job));
  server_.tools().set_rule(claude_rule({pieces, result_step(whole, "s-new")}));

  HttpClient client(server_.port(), 30s);
  client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
  RawResponse head = client.read_head_and_first_chunk();
  std::vector<std::string> lines = head.chunks;
  for (std::string chunk = client.read_chunk(); !chunk.empty(); chunk = client.read_chunk()) {
    lines.push_back(std::move(chunk));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), texts::kDoneLine);
  const std::string& last = lines[lines.size() - 2];
  EXPECT_TRUE(last == "{\"text\":\"" + whole + "\",\"type\":\"delta\"}\n") << last.size() << " bytes: " << last.substr(0, 40);
  EXPECT_LT(lines.size(), 1000u) << "snapshots come on growth, not per piece";
  EXPECT_TRUE(eventually([&] { return server_.job(id).chat_history.size() == 2; }));
}

// Three streams whose clients leave before the tool has said anything hold no permit: a
// fourth chat is served at once.
TEST_F(ChatStreamTest, StreamsLeftWhileTheToolIsSilentFreeTheirPermits) {
  const std::string id = server_.add_job(json::object());
  server_.tools().set_rule(claude_rule({json{{"sleep_ms", 30000}}, result_step("late")}));
  {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpClient>(server_.port()));
      clients.back()->send(ChatServer::request("/chat/stream", chat_body(id, "Q" + std::to_string(i))));
    }
    ASSERT_TRUE(eventually([&] { return server_.tools().calls().size() == 3; }));
    EXPECT_EQ(server_.services().analysis_permits.available(), 0u);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(server_.permits_become(3, 5000ms));
  for (const auto& call : server_.tools().calls()) EXPECT_TRUE(gone_within(call["pid"].get<int>(), 5000ms));

  server_.tools().set_rule(claude_rule({result_step("served")}));
  EXPECT_EQ(server_.post("/chat/stream", chat_body(id, "Q3")).body, texts::kDoneLine);
  std::size_t answers = 0;
  for (const auto& message : server_.job(id).chat_history) answers += message.role == "assistant";
  EXPECT_EQ(answers, 1u);
}

// A client that leaves while the tool keeps writing: the forwarder stops at its next line, the
// tool is stopped at its next piece (no second, fresh run), and the permit comes back then.
TEST_F(ChatStreamTest, AClientThatLeavesStopsAToolThatKeepsWriting) {
  const std::string id = server_.add_job(json::object());
  server_.jobs().update_session_id(id, "s-old");
  server_.tools().set_rule(claude_rule({delta_step("one"), delta_step("two"), json{{"sleep_ms", 100}},
                                        delta_step("three"), json{{"sleep_ms", 100}}, delta_step("four"),
                                        json{{"sleep_ms", 30000}}, result_step("the answer", "s-new")}));
  {
    HttpClient client(server_.port());
    client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
    RawResponse head = client.read_head_and_first_chunk();
    EXPECT_EQ(client.read_chunk(), "{\"text\":\"two\",\"type\":\"delta\"}\n");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_.permits_become(3, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // not the tool's 30 s
  const auto calls = server_.tools().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 3000ms));
  EXPECT_EQ(server_.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
  EXPECT_EQ(server_.job(id).cli_session_id, "s-old");
}

// The tool floods pieces; the client reads nothing; the HTTP write timeout is long. The turn's
// deadline still ends the tool and frees the permit.
TEST(ChatStreamDeadlineTest, AClientThatStopsReadingCannotPinThePermit) {
  server::ChatConfig chat = ChatServer::short_chat_config();
  chat.chat_timeout = std::chrono::milliseconds(800);
  server::ServerConfig http;
  http.write_timeout = 60s;
  ChatServer server(chat, http);
  const std::string id = server.add_job(json::object());
  json flood = {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", {{"$repeat", "x"}, {"count", 65536}}}}}}},
                {"repeat", 2000}};
  server.tools().set_rule(claude_rule({flood, json{{"sleep_ms", 30000}}}));

  HttpClient client(server.port());
  client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
  EXPECT_TRUE(server.permits_become(2));  // the turn holds its permit
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.permits_become(3, 10'000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8000ms);  // ten times the deadline; not the tool's 30 s
  const auto calls = server.tools().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>(), 5000ms));
  EXPECT_EQ(server.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
}

// A client that stops reading in the middle of a delta line: the HTTP write timeout drops it
// with that line unwritten. It did not see every piece, so the tool is stopped at once, though
// it would have ended its run well within the time given to one that did, and nothing is stored.
TEST(ChatStreamDeadlineTest, ALineThatWasNotWrittenStopsTheToolAtOnce) {
  server::ChatConfig chat = ChatServer::short_chat_config();
  chat.chat_timeout = std::chrono::milliseconds(60'000);
  chat.finish_after_departure = std::chrono::milliseconds(60'000);
  server::ServerConfig http;
  http.write_timeout = 300ms;
  ChatServer server(chat, http);
  const std::string id = server.add_job(json::object());
  // More than the socket buffers hold while nobody reads; then the tool would end its run.
  json big = {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", {{"$repeat", "x"}, {"count", 8 << 20}}}}}}}};
  server.tools().set_rule(claude_rule({big, json{{"sleep_ms", 15'000}}, result_step("the answer", "s-new")}));

  HttpClient client(server.port());
  client.send(ChatServer::request("/chat/stream", chat_body(id, "Q")));
  ASSERT_TRUE(eventually([&] { return server.tools().calls().size() == 1; }));
  // Well before the tool's own end: it was stopped.
  EXPECT_TRUE(server.permits_become(3, 12'000ms));
  EXPECT_TRUE(gone_within(server.tools().calls()[0]["pid"].get<int>(), 2000ms));
  EXPECT_EQ(server.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}}));
}

}  // namespace
}  // namespace ondrel::testing
