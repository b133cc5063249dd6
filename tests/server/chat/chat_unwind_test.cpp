// A streamed chat turn's normal paths unwind no exception: every thrown exception in this
// program is counted, and a whole turn, many small pieces included, must add none while the
// client gets exactly the lines the tool's pieces make (support/unwindings.h counts them).

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "chat_server.h"
#include "server/chat/chat_stream.h"
#include "server/chat/chat_texts.h"
#include "support/unwindings.h"

namespace ondrel::testing {
namespace {

using jobs::ChatMessage;

TEST(ChatTurnUnwinds, TheCounterSeesAThrow) {
  const long before = unwindings_so_far();
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(unwindings_so_far() - before, 1);
}

TEST(ChatTurnUnwinds, AWholeTurnThrowsNothing) {
  struct Case {
    const char* name;
    std::string piece;
    int count;
  };
  const Case cases[] = {
      {"no piece", "", 0},
      {"a few awkward pieces", "q\"b\\ \xe2\x80\xa8 \xf0\x9f\x98\x80 \n\t", 3},
      // Far beyond the channel's room, so that the tool waits for the client many times.
      {"many small pieces", "piece of an answer, \xc3\xb6 ", 6000},
  };
  ChatServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = server.add_job(json::object());
    std::vector<json> steps;
    if (c.count > 0) {
      json step = delta_step(c.piece);
      step["repeat"] = c.count;
      steps.push_back(std::move(step));
    }
    steps.push_back(result_step("the answer", "s-new"));
    server.tools().set_rule(claude_rule(steps));

    const long before = unwindings_so_far();
    RawResponse reply = server.post("/chat/stream", {{"jobId", id}, {"message", "Q"}});
    ASSERT_TRUE(server.permits_become(3));
    const long thrown = unwindings_so_far() - before;

    std::string expected;
    for (int i = 0; i < c.count; ++i) expected += core::dump(json{{"text", c.piece}, {"type", "delta"}}) + "\n";
    expected += server::chat_texts::kDoneLine;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(reply.chunks.size(), static_cast<std::size_t>(c.count) + 1);  // one chunk per line
    EXPECT_EQ(server.job(id).chat_history, (std::vector<ChatMessage>{{"user", "Q"}, {"assistant", "the answer"}}));
    EXPECT_EQ(thrown, 0);
  }
}

}  // namespace
}  // namespace ondrel::testing
