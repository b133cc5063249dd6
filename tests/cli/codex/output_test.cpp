/*
 * Feeds fixed texts to parse_codex_jsonl_output and to the auth file readers, and compares the
 * results with tables of expected values. The output tests split by format: untyped lines with
 * "content" or "message" at the top level, and events named by "type", which can also report a
 * failure. For the auth tests small builders nest: plan_claims makes the claims, jwt wraps them as
 * a token, and auth_file puts that token into the file text given to has_access_token and
 * is_free_plan. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "cli/codex/auth_file.h"
#include "cli/codex/jsonl_output.h"
#include "core/base64.h"
#include "support/adapter_test.h"

namespace ondrel::cli::codex {
namespace {

// Contents are joined in line order and the last thread id wins: "Hel" then "lo" gives "Hello",
// and "t2" replaces "t1". The raw text is the answer only when no line yields a content or
// message, so a content that is present but empty still counts and gives "".
TEST(CodexOutput, LinesOfEarlierReleases) {
  const std::string not_json = "Thinking...\nDone.\n";
  // The second line holds a "content", but inside "item". Without a "type" that nesting is not
  // searched, so nothing is read and the whole text comes back.
  const std::string other_members = "{\"kind\":\"note\"}\n{\"item\":{\"content\":\"deep\"}}\n";
  const OutputCase cases[] = {
      {"thread ids and contents", "{\"thread_id\":\"t1\"}\n{\"content\":\"Hel\"}\n{\"thread_id\":\"t2\",\"content\":\"lo\"}\n",
       {"Hello", "t2", std::nullopt}},
      {"message when content is not text", "{\"content\":5,\"message\":\"m\"}\n", {"m", std::nullopt, std::nullopt}},
      {"content wins over message", "{\"content\":\"c\",\"message\":\"m\"}", {"c", std::nullopt, std::nullopt}},
      {"empty contents give the empty answer", "{\"content\":\"\"}\n{\"content\":\"\"}\n", {"", std::nullopt, std::nullopt}},
      {"lines trimmed, CRLF and blank lines", "  {\"content\":\"a\"}  \r\n\r\n\t{\"content\":\"b\"}\r\n",
       {"ab", std::nullopt, std::nullopt}},
      {"broken lines skipped", "{\"content\":\"a\"\n[1,2]\n\"text\"\n{\"content\":\"b\"}", {"b", std::nullopt, std::nullopt}},
      {"not JSON: the whole output", not_json, {not_json, std::nullopt, std::nullopt}},
      {"no members read: the whole output", other_members, {other_members, std::nullopt, std::nullopt}},
      {"a thread id alone keeps the whole output", "{\"thread_id\":\"t\"}\n", {"{\"thread_id\":\"t\"}\n", "t", std::nullopt}},
      {"a typed line of that shape keeps its content",
       "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n{\"type\":\"item.completed\",\"content\":\"c\"}\n",
       {"c", "t", std::nullopt}},
      {"empty output", "", {"", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const CodexOutput read = parse_codex_jsonl_output(c.text);
    EXPECT_EQ(read.answer, c.expected) << c.name;
    // Even text that is not JSON at all is an answer here, not a failure.
    EXPECT_EQ(read.failure, std::nullopt) << c.name;
  }
}

// What today's releases print (codex-cli 0.177): events named by "type".
TEST(CodexOutput, EventsOfTodaysReleases) {
  // The line feeds stand in ordinary literals between the raw ones, because "\n" inside a raw
  // string would be a backslash and an "n", and the events would run together on one line.
  const std::string started = R"j({"type":"thread.started","thread_id":"01a2-th"})j"
                              "\n"
                              R"j({"type":"turn.started"})j"
                              "\n";
  const std::string completed =
      R"j({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":5}})j"
      "\n";
  // Building the line with dump() escapes quotes in the text, so an answer that is itself JSON,
  // such as {"journey":1}, travels as a string and must come back unescaped. Two messages carry
  // the same item id and must still both be kept.
  auto message = [](const std::string& text) {
    return json{{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", text}}}}
               .dump() +
           "\n";
  };
  // An error event alone does not settle the outcome. Followed by turn.completed it is forgotten;
  // as the last event it becomes the failure.
  const std::string retry =
      R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion)"})j"
      "\n";
  const std::string fatal = "unexpected status 401 Unauthorized: Incorrect API key provided";
  struct Case {
    const char* name;
    std::string text;
    CLIResult answer;
    std::optional<std::string> failure;
  };
  // Once typed events are seen, the fallback to the raw text no longer applies: a turn without an
  // agent message answers "". Text is taken from completed agent_message items, so the "draft" of
  // an item.updated event is dropped, and an item of type "error" sets no failure. When
  // turn.failed has no message, its own line, without the line feed, serves as the reason.
  const Case cases[] = {
      {"an answer", started + message("{\"journey\":1}") + completed, {"{\"journey\":1}", "01a2-th", std::nullopt},
       std::nullopt},
      {"two messages joined in line order", started + message("Hel") + message("lo") + completed,
       {"Hello", "01a2-th", std::nullopt}, std::nullopt},
      {"other items and updates add nothing",
       started + R"j({"type":"item.completed","item":{"id":"i1","type":"reasoning","text":"thinking"}})j" "\n" +
           R"j({"type":"item.updated","item":{"id":"i2","type":"agent_message","text":"draft"}})j" "\n" +
           R"j({"type":"item.completed","item":{"id":"i3","type":"error","message":"Falling back to HTTPS"}})j" "\n" +
           message("final") + completed,
       {"final", "01a2-th", std::nullopt}, std::nullopt},
      {"events without a message: the empty answer, never the events", started + completed,
       {"", "01a2-th", std::nullopt}, std::nullopt},
      {"a retry the turn recovered from", started + retry + retry + message("ok") + completed,
       {"ok", "01a2-th", std::nullopt}, std::nullopt},
      {"a failed turn gives the tool's reason",
       started + retry + json{{"type", "error"}, {"message", fatal}}.dump() + "\n" +
           json{{"type", "turn.failed"}, {"error", {{"message", fatal}}}}.dump() + "\n",
       {"", "01a2-th", std::nullopt}, fatal},
      {"an error the output ends on", started + retry, {"", "01a2-th", std::nullopt},
       "Reconnecting... 1/5 (stream disconnected before completion)"},
      {"a failed turn without a message names its line",
       started + R"j({"type":"turn.failed","error":{"code":7}})j" "\n", {"", "01a2-th", std::nullopt},
       R"j({"type":"turn.failed","error":{"code":7}})j"},
      {"an error event's message is never the answer", R"j({"type":"error","message":"quota"})j", {"", std::nullopt, std::nullopt},
       "quota"},
  };
  for (const auto& c : cases) {
    const CodexOutput read = parse_codex_jsonl_output(c.text);
    // The answer is checked in failing rows too: the text is empty there, but a thread id read
    // before the failure is kept.
    EXPECT_EQ(read.answer, c.answer) << c.name;
    EXPECT_EQ(read.failure, c.failure) << c.name;
  }
}

// base64url without padding, as JWTs carry their parts.
std::string base64url(const std::string& bytes) {
  // Standard base64 fills its last group of four with "=": 2 bytes give three letters and one "=",
  // 1 byte gives two letters and two. Dropping them means the reader has to work out the padding
  // from the length.
  std::string text = core::base64_encode(bytes);
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string auth_file(const std::string& access_token, const std::string& id_token) {
  return json{{"OPENAI_API_KEY", nullptr}, {"tokens", {{"access_token", access_token}, {"id_token", id_token}}}}
      .dump();
}

// The signature is the plain word "sig", so these tokens can be read but would not pass a
// signature check.
std::string jwt(const std::string& claims) { return base64url(R"({"alg":"RS256"})") + "." + base64url(claims) + ".sig"; }

// The plan sits one level down, under kAuthClaimsMember; the same member at the top level of the
// claims does not count.
std::string plan_claims(const std::string& plan) {
  return json{{"email", "me@example.com"}, {std::string(kAuthClaimsMember), {{"chatgpt_plan_type", plan}}}}.dump();
}

TEST(CodexAuthFile, FreePlanFromTheIdToken) {
  // This name is part of the claims text, so its length affects how much padding the encoded
  // claims need.
  ASSERT_EQ(kAuthClaimsMember.size(), 27u);
  // The two expectations are independent: an unreadable id token makes "free" false but leaves the
  // user signed in, as long as the access token is non-empty text.
  struct Case {
    const char* name;
    std::string file;
    bool signed_in;
    bool free;
  };
  // Claims whose base64url form needs one and two "=" of padding, and holds "-" and "_".
  const std::string padded1 = plan_claims("free") + " ";
  // Trailing spaces are valid JSON whitespace, so they change the byte count and leave the claims
  // as they were.
  const std::string padded2 = plan_claims("free") + "  ";
  // The backslash in "?\?>" keeps those characters from being read as a trigraph, which older C++
  // standards turn into "}". The string itself holds a plain "?".
  const std::string url_chars = json{{std::string(kAuthClaimsMember), {{"chatgpt_plan_type", "free"}}},
                                     {"n", ">>>?>?\?>>?~~~"}}.dump();
  // Unreadable input gives false, not an exception. "bbbbb" has five letters, one more than a full
  // group of four, and a lone letter carries 6 bits, too few for a byte. The one-part token
  // encodes a free plan, yet is refused because no dot marks a claims part.
  const Case cases[] = {
      {"free plan", auth_file("at", jwt(plan_claims("free"))), true, true},
      {"paid plan", auth_file("at", jwt(plan_claims("plus"))), true, false},
      {"plan is case-sensitive", auth_file("at", jwt(plan_claims("Free"))), true, false},
      {"one = of padding", auth_file("at", jwt(padded1)), true, true},
      {"two = of padding", auth_file("at", jwt(padded2)), true, true},
      {"claims part of two segments", auth_file("at", base64url("{}") + "." + base64url(plan_claims("free"))), true, true},
      {"empty access token", auth_file("", jwt(plan_claims("plus"))), false, false},
      {"one-part token", auth_file("at", base64url(plan_claims("free"))), true, false},
      {"claims not base64url", auth_file("at", "a.b*c.d"), true, false},
      {"claims of an impossible length", auth_file("at", "a.bbbbb.c"), true, false},
      {"claims not JSON", auth_file("at", "a." + base64url("plan=free") + ".c"), true, false},
      {"plan not text", auth_file("at", jwt(json{{std::string(kAuthClaimsMember), {{"chatgpt_plan_type", 1}}}}.dump())),
       true, false},
      {"plan at the top level", auth_file("at", jwt(R"({"chatgpt_plan_type":"free"})")), true, false},
      {"id token not text", R"({"tokens": {"access_token": "at", "id_token": 7}})", true, false},
      {"access token not text", R"({"tokens": {"access_token": true}})", false, false},
      {"no tokens", R"({"OPENAI_API_KEY": "sk"})", false, false},
      {"not JSON", "tokens: at", false, false},
      {"not UTF-8", "{\"tokens\": {\"access_token\": \"\xFF\"}}", false, false},
      {"empty file", "", false, false},
  };
  // The url_chars claims must really use the url-safe letters for the case to mean anything.
  const std::string encoded = base64url(url_chars);
  ASSERT_NE(encoded.find_first_of("-_"), std::string::npos);
  // Neither "h" nor "s" is a real header or signature; the plan is read from the middle part
  // alone.
  EXPECT_TRUE(is_free_plan(auth_file("at", "h." + encoded + ".s")));

  for (const auto& c : cases) {
    EXPECT_EQ(has_access_token(c.file), c.signed_in) << c.name;
    EXPECT_EQ(is_free_plan(c.file), c.free) << c.name;
  }
}

}  // namespace
}  // namespace ondrel::cli::codex
