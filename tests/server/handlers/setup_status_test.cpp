// GET /cli/setup/:id through the real server: the reply's exact form while a task runs and
// after it ended, unknown ids, and the sweep of tasks finished 601 or more seconds ago.
#include <gtest/gtest.h>

#include <fstream>

#include "setup_helpers.h"
#include "setup_server.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// The sign-in command sleeps 30 s, far longer than the five status tests 100 ms apart that
// short_limits allows, and the other claude rule answers loggedIn false. A login started on this
// scenario is therefore seen running first and ends as failed.
json never_signed_in() {
  return json{{"rules", json::array({
                            {{"tool", "claude"}, {"args", {"auth", "login"}}, {"steps", {{{"sleep_ms", 30000}}}}},
                            {{"tool", "claude"}, {"stdin", "ignore"}, {"steps", {{{"line", {{"loggedIn", false}}}}}}},
                        })}};
}

TEST(SetupStatusRoute, RunningTaskReplyInSortedKeyOrder) {
  SetupServer server({"claude"});
  server.tools().set_scenario(never_signed_in());
  const std::string id = server.start("/cli/login", "claude");
  auto reply = server.send("GET", "/cli/setup/" + id);
  EXPECT_EQ(reply.status, 200);
  // Compared as raw text, because parsed JSON would hide the order of the keys. A running task has
  // message as null, not left out.
  EXPECT_EQ(reply.body, R"({"cliId":"claude","id":")" + id + R"(","message":null,"operation":"login","status":"running"})");
  server.wait_finished(id);
}

TEST(SetupStatusRoute, UnknownIdIsNotFound) {
  SetupServer server({});
  // A well-formed id and a bare x get the same answer.
  EXPECT_EQ(server.get("/cli/setup/0f8fad5b-d9cb-469f-a165-70867728950e"), (json{{"error", "Setup task not found"}}));
  EXPECT_EQ(server.get("/cli/setup/x"), (json{{"error", "Setup task not found"}}));
}

TEST(SetupStatusRoute, FinishedTaskIsShownFor600SecondsAndGoneAt601) {
  SetupServer server({});
  // The credentials must be in the home before the login starts: no fake tool is on PATH here, and
  // the task still ends as complete.
  write_google_credentials(server.home().path());
  const std::string id = server.start("/cli/login", "gemini");
  json done = server.wait_finished(id);
  EXPECT_EQ(done, (json{{"cliId", "gemini"}, {"id", id}, {"message", "Gemini login complete"}, {"operation", "login"},
                        {"status", "complete"}}));

  // The store's clock stood still since the start, so the task's age is exactly 600 s here and 601
  // s after the next move.
  server.advance_clock(600s);
  EXPECT_EQ(server.get("/cli/setup/" + id), done);
  server.advance_clock(1s);
  // The sweep runs on a request for any id.
  EXPECT_EQ(server.get("/cli/setup/another"), (json{{"error", "Setup task not found"}}));
  // Asks the store directly, since a GET for this id would sweep by itself and hide whether the
  // request for another id did it.
  EXPECT_FALSE(server.store().get_task(id));
  EXPECT_EQ(server.get("/cli/setup/" + id), (json{{"error", "Setup task not found"}}));
}

TEST(SetupStatusRoute, RunningTaskIsNeverSwept) {
  SetupServer server({"claude"});
  server.tools().set_scenario(never_signed_in());
  const std::string id = server.start("/cli/login", "claude");
  // Six times the 600 s limit, but on the store's clock alone: the task's own limits run on, so it
  // can still end as failed below.
  server.advance_clock(3600s);
  EXPECT_EQ(server.get("/cli/setup/" + id)["status"], "running");
  EXPECT_EQ(server.post("/cli/login", cli_body("claude")), (json{{"error", "Login already in progress"}}));
  EXPECT_EQ(server.wait_finished(id)["status"], "failed");
}

}  // namespace
}  // namespace ondrel::testing
