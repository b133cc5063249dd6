// Streamed replies: one chunk per line as each line is produced, and a client that stops
// reading or goes away makes the server drop the handler's stream (so whatever feeds it
// learns at once) instead of holding it forever.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "echo_handlers.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/server/test_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
using server::awaitable;

struct Probe {
  std::atomic<bool> gate{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> produced{0};
  std::atomic<int> written{0};  // lines the server reported written in full
};
Probe* g_probe = nullptr;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The lines of "burst": of many sizes, some beyond what one write carries, and one empty.
std::vector<std::string> burst_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines.push_back(i == 5 ? std::string() : "{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                                                 std::string(static_cast<std::size_t>(i * 997 % 90'001), 'p') + "\"}\n");
  }
  return lines;
}

// "gate": one line, then a second only once the test opens the gate. "flood": big lines
// without end. "tick": a small line every 10 ms without end. "burst": burst_lines(), all there
// at once (each but the first given by ready()). "ready-flood": big lines without end, all
// there at once.
class ProbeStream final : public server::LineStream {
 public:
  explicit ProbeStream(std::string mode) : mode_(std::move(mode)) {}
  ~ProbeStream() override { g_probe->destroyed = true; }

  std::optional<std::string> ready() override {
    if (mode_ == "ready-flood") {
      ++g_probe->produced;
      return std::string(64 * 1024, 'x') + "\n";
    }
    if (mode_ != "burst" || g_probe->produced == 0 || burst_.empty()) return std::nullopt;
    return take_burst();
  }

  awaitable<std::optional<std::string>> next() override {
    if (mode_ == "burst") co_return burst_.empty() ? std::nullopt : take_burst();
    int n = g_probe->produced++;
    if (mode_ == "gate") {
      if (n == 0) co_return "{\"n\":1}\n";
      if (n > 1) co_return std::nullopt;
      while (!g_probe->gate) co_await sleep_for(5ms);
      co_return "{\"n\":2}\n";
    }
    if (mode_ == "flood") co_return std::string(64 * 1024, 'x') + "\n";
    co_await sleep_for(10ms);
    co_return "tick\n";
  }
  void written() override { ++g_probe->written; }

 private:
  std::optional<std::string> take_burst() {
    ++g_probe->produced;
    std::string line = std::move(burst_.front());
    burst_.erase(burst_.begin());
    return line;
  }

  std::string mode_;
  std::vector<std::string> burst_ = burst_lines();
};

awaitable<server::Response> probe_chat(server::ChatRequest request) {
  co_return server::stream_response("application/x-ndjson", std::make_unique<ProbeStream>(request.message));
}

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    server::RouteTable handlers = echo_routes();
    handlers.replace<server::ChatRequest>("chat_stream", probe_chat);
    server::ServerConfig config;
    config.write_timeout = 200ms;
    server_ = std::make_unique<TestServer>(std::move(handlers), config);
  }
  void TearDown() override { server_.reset(); }

  std::string chat(std::string mode, std::string headers = {}) {
    return http_request("POST", "/chat/stream", headers, R"({"jobId":"j","message":")" + mode + R"("})");
  }

  // Starts a stream in `mode`, reads its first chunk, which must be `first`, and goes away.
  void leave_after_first_chunk(const std::string& mode, const std::string& first) {
    HttpClient client(server_->port());
    client.send(chat(mode));
    RawResponse head = client.read_head_and_first_chunk();
    EXPECT_EQ(head.chunks.at(0), first);
  }

  bool wait_destroyed(std::chrono::milliseconds limit) {
    return eventually([this] { return probe_.destroyed.load(); }, limit);
  }

  Probe probe_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StreamingTest, EachLineIsItsOwnChunkAndLeavesAtOnce) {
  HttpClient client(server_->port());
  client.send(chat("gate", "Origin: null"));
  RawResponse head = client.read_head_and_first_chunk();  // arrives while line 2 is held back
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(head.header("access-control-allow-origin"), "null");
  EXPECT_EQ(head.chunks.at(0), "{\"n\":1}\n");
  probe_.gate = true;
  EXPECT_EQ(client.read_chunk(), "{\"n\":2}\n");
  EXPECT_EQ(client.read_chunk(), "");  // the last chunk ends the body
  EXPECT_TRUE(wait_destroyed(2s));
  EXPECT_EQ(probe_.written, 2);

  client.send(http_request("GET", "/health"));  // the connection stays usable
  EXPECT_EQ(client.read_response().status, 200);
}

// Lines that are there at once go out together, yet each is still its own chunk, byte for byte,
// and each is reported written; an empty line is no chunk (it would end the body).
TEST_F(StreamingTest, LinesThereAtOnceAreStillOneChunkEach) {
  HttpClient client(server_->port());
  client.send(chat("burst"));
  RawResponse head = client.read_head_and_first_chunk();
  std::vector<std::string> chunks = head.chunks;
  for (std::string chunk = client.read_chunk(); !chunk.empty(); chunk = client.read_chunk()) chunks.push_back(chunk);
  std::vector<std::string> expected = burst_lines();
  std::erase(expected, std::string());
  EXPECT_EQ(chunks, expected);
  EXPECT_TRUE(wait_destroyed(2s));
  EXPECT_EQ(probe_.written, static_cast<int>(expected.size()));

  HttpClient old_client(server_->port());  // HTTP/1.0: the same bytes without chunks
  const std::string body = R"({"jobId":"j","message":"burst"})";
  old_client.send("POST /chat/stream HTTP/1.0\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string joined;
  for (const auto& line : expected) joined += line;
  EXPECT_EQ(old_client.read_response().body, joined);
}

// A client that leaves while lines that were there at once are being written: the stream is
// dropped, and no line of the write that failed is reported written.
TEST_F(StreamingTest, AClientThatLeavesMidBatchLosesTheStream) {
  {
    HttpClient client(server_->port());
    client.send(chat("ready-flood"));
    RawResponse head = client.read_head_and_first_chunk();
    EXPECT_EQ(head.chunks.at(0), std::string(64 * 1024, 'x') + "\n");
  }
  EXPECT_TRUE(wait_destroyed(5s));
  EXPECT_LT(probe_.written, probe_.produced);
}

TEST_F(StreamingTest, AClientThatStopsReadingLosesTheStream) {
  HttpClient client(server_->port());
  client.send(chat("flood"));
  // Nothing is read: the socket buffers fill, a line write outlasts the write timeout.
  EXPECT_TRUE(wait_destroyed(10s));
  int produced = probe_.produced;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe_.produced, produced);  // nothing asks for lines any more
  EXPECT_LT(probe_.written, produced);    // the line whose write timed out is not counted
}

TEST_F(StreamingTest, AClientThatGoesAwayLosesTheStream) {
  leave_after_first_chunk("tick", "tick\n");
  EXPECT_TRUE(wait_destroyed(5s));
}

// No line is being written when the client leaves: the server still notices at once, while
// the stream waits for its next line.
TEST_F(StreamingTest, AClientThatLeavesBetweenLinesLosesTheStream) {
  leave_after_first_chunk("gate", "{\"n\":1}\n");
  EXPECT_TRUE(wait_destroyed(2s));
  EXPECT_FALSE(probe_.gate);
  EXPECT_EQ(probe_.written, 1);
}

// A pipelined request that arrives while a stream waits is not taken for a departure; it is
// answered after the stream ends.
TEST_F(StreamingTest, APipelinedRequestWaitsForTheStream) {
  HttpClient client(server_->port());
  client.send(chat("gate"));
  RawResponse head = client.read_head_and_first_chunk();
  EXPECT_EQ(head.chunks.at(0), "{\"n\":1}\n");
  client.send(http_request("GET", "/health"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(probe_.destroyed);
  probe_.gate = true;
  EXPECT_EQ(client.read_chunk(), "{\"n\":2}\n");
  EXPECT_EQ(client.read_chunk(), "");
  EXPECT_EQ(client.read_response().status, 200);
}

// Bytes of a next request, and then the client hangs up: the departure is still seen.
TEST_F(StreamingTest, AClientThatPipelinesMoreAndHangsUpLosesTheStream) {
  {
    HttpClient client(server_->port());
    client.send(chat("gate"));
    RawResponse head = client.read_head_and_first_chunk();
    EXPECT_EQ(head.chunks.at(0), "{\"n\":1}\n");
    client.send("GET /health HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(probe_.destroyed);
  }
  EXPECT_TRUE(wait_destroyed(2s));
  EXPECT_FALSE(probe_.gate);
}

TEST_F(StreamingTest, Http10GetsTheLinesUntilTheConnectionEnds) {
  HttpClient client(server_->port());
  std::string body = R"({"jobId":"j","message":"gate"})";
  probe_.gate = true;
  client.send("POST /chat/stream HTTP/1.0\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"n\":1}\n{\"n\":2}\n");
}

}  // namespace
}  // namespace ondrel::testing
