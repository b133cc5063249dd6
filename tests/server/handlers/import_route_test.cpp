// POST /import through the real server: the checks in order with their texts, the limits at
// their boundaries, the design document stored whole under a new id, eviction of the oldest.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "jobs/job_store.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {
namespace {

// Builds documents of the smallest accepted shape, which the tests then damage, resize or add to
// before posting them to a running server. Refusals are judged by the reply's bytes, and
// acceptances by reading the project back from the server's own store under the returned id. A
// document the import rules refuse still gets status 200 with an error object, while a body the
// JSON reader gives up on gets 400 with plain text, so status alone does not tell an import from a
// refusal.
json frame(std::string id, std::string image = "data:image/png;base64,AAAA") {
  return json{{"id", std::move(id)}, {"imageData", std::move(image)}, {"name", "Home"}};
}

// Ids run from "f0" to "f" followed by n - 1, matching the zero-based index used in the error
// texts. With n = 0 the result holds an empty array, not null.
json frames_doc(std::size_t n) {
  json frames = json::array();
  for (std::size_t i = 0; i < n; ++i) frames.push_back(frame("f" + std::to_string(i)));
  return json{{"frames", std::move(frames)}};
}

json error_reply(std::string type, std::string message) {
  return json{{"error", {{"message", std::move(message)}, {"type", std::move(type)}}}};
}

// Shared by the six cases with no array under "frames": the key absent, null or an object, and a
// body that is itself an array, a string or null.
const json kMissingFrames = error_reply("INVALID_DATA", "Missing 'frames' array in import data");

struct RefusedCase {
  std::string name;
  std::string body;
  json reply;
};

TEST(ImportRoute, RefusesEachBadDocumentWithItsKindAndText) {
  // Two faults in different frames: frame 0 is one byte too long and frame 1 has no id. The
  // expected reply names frame 0, so testing all ids before any size would fail here.
  json oversized_first = frames_doc(2);
  oversized_first["frames"][0]["imageData"] = std::string(2'097'153, 'A');
  oversized_first["frames"][1].erase("id");

  // The malformed frame at index 3 must not be reported: the count is judged before any frame is
  // looked at.
  json malformed_51 = frames_doc(51);
  malformed_51["frames"][3] = 7;

  json third_without_id = frames_doc(3);
  third_without_id["frames"][2].erase("id");
  // An id of the wrong type gets the same text as an absent one.
  json numeric_id = frames_doc(3);
  numeric_id["frames"][2]["id"] = 12;
  json image_missing = frames_doc(2);
  image_missing["frames"][1].erase("imageData");
  json image_number = frames_doc(1);
  image_number["frames"][0]["imageData"] = 5;
  // The limit is 2 * 1024 * 1024 = 2,097,152 bytes, so this is the shortest ASCII image refused.
  json too_long = frames_doc(1);
  too_long["frames"][0]["imageData"] = std::string(2'097'153, 'A');
  // 1,048,577 two-byte characters: fewer characters than the limit, more bytes.
  json too_many_bytes = frames_doc(1);
  std::string accents;
  // Adds up to 2,097,154 bytes, two over the limit. The pair is valid UTF-8, which dump() needs,
  // as it throws on broken sequences.
  for (int i = 0; i < 1'048'577; ++i) accents += "\xC3\xA9";
  too_many_bytes["frames"][0]["imageData"] = accents;

  const std::vector<RefusedCase> cases = {
      {"no frames", R"({"name":"x"})", kMissingFrames},
      {"frames null", R"({"frames":null})", kMissingFrames},
      {"frames object", R"({"frames":{}})", kMissingFrames},
      {"array body", R"([{"id":"a","imageData":"b"}])", kMissingFrames},
      {"string body", R"("frames")", kMissingFrames},
      {"null body", "null", kMissingFrames},
      {"51 frames, one malformed", malformed_51.dump(),
       error_reply("LIMIT_EXCEEDED", "Maximum 50 frames allowed per import")},
      {"third frame without id", third_without_id.dump(), error_reply("INVALID_DATA", "Frame 2 missing 'id' field")},
      {"numeric id", numeric_id.dump(), error_reply("INVALID_DATA", "Frame 2 missing 'id' field")},
      {"frame not an object", R"({"frames":[["id","imageData"]]})",
       error_reply("INVALID_DATA", "Frame 0 missing 'id' field")},
      {"imageData missing", image_missing.dump(), error_reply("INVALID_DATA", "Frame 1 missing 'imageData' field")},
      {"imageData number", image_number.dump(), error_reply("INVALID_DATA", "Frame 0 missing 'imageData' field")},
      {"imageData 2097153 bytes", too_long.dump(),
       error_reply("LIMIT_EXCEEDED", "Frame 0 imageData exceeds 2MB limit")},
      {"imageData in bytes", too_many_bytes.dump(),
       error_reply("LIMIT_EXCEEDED", "Frame 0 imageData exceeds 2MB limit")},
      {"frames checked in order", oversized_first.dump(),
       error_reply("LIMIT_EXCEEDED", "Frame 0 imageData exceeds 2MB limit")},
  };
  AgentServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse reply = server.send("POST", "/import", c.body, "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200);
    // Keys of the error object are written message first.
    EXPECT_EQ(reply.body, c.reply.dump());
  }
}

TEST(ImportRoute, AcceptsTheLimitsAndStoresTheWholeDocument) {
  json at_size_limit = frames_doc(1);
  at_size_limit["frames"][0]["imageData"] = std::string(2'097'152, 'A');
  json fifty = frames_doc(50);
  fifty["figma"] = {{"fileKey", "FK"}, {"pageId", "1:2"}};
  fifty["connections"] = json::array({{{"from", "f0"}, {"to", "f1"}}});
  // Empty and repeated ids are accepted: an id has to be a string, but not a distinct or non-empty
  // one.
  json duplicates = json{{"frames", json::array({frame(""), frame("")})}};

  AgentServer server;
  // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (const json& doc : {json{{"frames", json::array()}}, at_size_limit, fifty, duplicates}) {
    RawResponse reply = server.send("POST", "/import", doc.dump());
    ASSERT_EQ(reply.status, 200);
    json body = json::parse(reply.body);
    // Needed besides the status check, since a refusal is also a 200 and would have no id to read.
    ASSERT_TRUE(body.contains("projectId")) << reply.body;
    const std::string id = body["projectId"];
    EXPECT_EQ(reply.body, "{\"projectId\":\"" + id + "\"}");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    auto stored = server.services().jobs.projects().get_project(id);
    ASSERT_TRUE(stored);
    // Kept as the very text that came in.
    EXPECT_EQ(stored->text, doc.dump());
    // One offset per frame, so none for the document with an empty array.
    EXPECT_EQ(stored->image_offsets.size(), doc["frames"].size());
    ids.push_back(id);
  }
  // std::unique only drops equal neighbours, so the ids are sorted first; getting end() back means
  // no two imports shared an id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(ImportRoute, TheFiftyFirstProjectEvictsTheFirstAndARefusalStoresNothing) {
  AgentServer server;
  std::vector<std::string> ids;
  // Appends the new id, so ids[i] belongs to the document whose "n" is i. A refused import would
  // throw here, as its missing id cannot become a string.
  auto import_numbered = [&](int i) {
    json doc = frames_doc(1);
    doc["n"] = i;
    ids.push_back(server.post("/import", doc.dump())["projectId"]);
  };
  for (int i = 0; i < 50; ++i) import_numbered(i);
  // A refused import takes no place in the store: the first project is still held.
  EXPECT_EQ(server.post("/import", frames_doc(51).dump())["error"]["type"], "LIMIT_EXCEEDED");
  // This read does not save the project from the eviction below, so the order of import decides
  // who goes, not the latest use.
  EXPECT_TRUE(server.services().jobs.projects().get_project(ids[0]));

  import_numbered(50);
  EXPECT_FALSE(server.services().jobs.projects().get_project(ids[0]));
  // Exactly one project was dropped: numbers 1 to 50 remain, each with its own text.
  for (int i = 1; i < 51; ++i) {
    auto stored = server.services().jobs.projects().get_project(ids[i]);
    ASSERT_TRUE(stored) << i;
    EXPECT_EQ(json::parse(stored->text)["n"], i);
  }
}

TEST(ImportRoute, HostileBodiesAreRefusedAndTheServerStaysUp) {
  AgentServer server;
  // 10 MiB of nesting: refused by the reader's depth limit, not by the stack.
  const std::string deep(10'485'760, '[');
  RawResponse reply = server.send("POST", "/import", deep, "Content-Type: application/json\r\n");
  EXPECT_EQ(reply.status, 400);
  // Column 129 is the 129th bracket, so 128 levels are let through and the rest of the body is not
  // needed for the refusal.
  EXPECT_EQ(reply.body, "Request body deserialize error: recursion limit exceeded at line 1 column 129");

  std::string nested_object;
  // 200 objects left unclosed, deeper than the level at which the array body was stopped.
  for (int i = 0; i < 200; ++i) nested_object += R"({"frames":)";
  reply = server.send("POST", "/import", nested_object);
  EXPECT_EQ(reply.status, 400);

  // Still serving, and an import still works.
  EXPECT_EQ(server.get("/health")["status"], "ok");
  EXPECT_TRUE(server.post("/import", frames_doc(1).dump()).contains("projectId"));
}

}  // namespace
}  // namespace ondrel::testing
