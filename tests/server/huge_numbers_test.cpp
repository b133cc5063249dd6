// A number too large for a double (1e999) in any JSON that comes from outside: each reader
// takes it as the unparsable input it is, by the rule it already has for unparsable input.

#include <functional>

#include <gmock/gmock.h>

#include "cli/claude/stream_json.h"
#include "cli/codex/auth_file.h"
#include "cli/codex/jsonl_output.h"
#include "cli/common/json_extract.h"
#include "cli/gemini/gemini_output.h"
#include "jobs/job_file.h"
#include "server/analysis/partial_result.h"
#include "server/http/record_reader.h"
#include "server/http/records.h"
#include "settings/settings.h"

namespace ondrel::server {
namespace {

using ::testing::HasSubstr;

// Runs one table of cases, each pairing an input that holds 1e999 or -1e999 with a check that
// calls one reader and compares its outcome. The expected outcomes differ by reader: an error, an
// empty optional, a skipped line or element, or the raw text as the answer. A loop at the end runs
// every check on its own text, so a new reader needs only a new entry in the table.
TEST(NumberTooLargeForADouble, EveryReaderTakesItAsUnparsableInput) {
  struct Case {
    const char* reader;
    std::string text;
    // What the reader made of `text`, as the rule for unparsable input says it must.
    std::function<void(const std::string&)> check;
  };
  const std::string job_file = R"({"job_id": "j1", "project_id": "p", "cli": "claude", "status": "complete",
      "created_at": "2024-01-01T00:00:00Z", "result": {"overallScore": 1e999}})";
  const Case cases[] = {
      {"settings file", R"({"active_cli":"claude","x":1e999})",
       [](const std::string& text) { EXPECT_EQ(settings::parse_settings_file(text), std::nullopt); }},
      {"job file", job_file,
       [](const std::string& text) {
         auto job = jobs::parse_job_file(text);
         // ASSERT because error() may be read only when there is no value; it returns from this
         // lambda alone, so later cases still run.
         ASSERT_FALSE(job.has_value());
         EXPECT_THAT(job.error(), HasSubstr("number out of range"));
       }},
      {"analysis answer", "Here it is:\n```json\n{\"overallScore\": 1e999}\n```",
       [](const std::string& text) {
         auto answer = cli::common::extract_json(text);
         ASSERT_FALSE(answer.has_value());
         EXPECT_EQ(answer.error(), "JSON parse error: number out of range at line 1 column 22");
       }},
      // A malformed element of a streaming answer is skipped; the complete ones stay.
      {"streamed insights", R"({"insights": [{"problem": "a", "n": 1e999}, {"problem": "b"}, )",
       [](const std::string& text) {
         auto partial = try_extract_partial_result(text);
         ASSERT_TRUE(partial.has_value());
         // The input stops after a comma with the array still open. The first element goes as a
         // whole, its valid "problem" included.
         EXPECT_EQ((*partial)["insights"], json::parse(R"([{"problem": "b"}])"));
       }},
      {"streamed journey", R"({"journey": {"flow": "f", "n": 1e999}, "flowSummary": {"title": "t"}, )",
       [](const std::string& text) {
         auto partial = try_extract_partial_result(text);
         ASSERT_TRUE(partial.has_value());
         // The bad object is closed, yet it is left out whole, and the section after it is still
         // found.
         EXPECT_FALSE(partial->contains("journey"));
         EXPECT_EQ((*partial)["flowSummary"]["title"], "t");
       }},
      // Not JSON: the whole text is the answer.
      {"Claude's JSON answer", R"({"result": "ok", "session_id": "s", "n": 1e999})",
       [](const std::string& text) {
         // Neither "ok" nor the session id "s" is picked out, though both stand before the bad
         // number.
         EXPECT_EQ(cli::claude::parse_claude_json_output(text), (cli::CLIResult{text, std::nullopt, std::nullopt}));
       }},
      // A line that is not JSON is skipped.
      {"Claude's JSON lines", "{\"result\": \"a\", \"session_id\": \"s1\"}\n{\"result\": \"b\", \"n\": 1e999}\n",
       [](const std::string& text) {
         EXPECT_EQ(cli::claude::parse_claude_json_output(text), (cli::CLIResult{"a", "s1", std::nullopt}));
       }},
      {"Codex's JSON lines", "{\"thread_id\": \"t1\", \"content\": \"a\"}\n{\"content\": \"b\", \"n\": -1e999}\n",
       [](const std::string& text) {
         // The negative number covers the other end of the range; answer and thread id both come
         // from the first line.
         EXPECT_EQ(cli::codex::parse_codex_jsonl_output(text).answer, (cli::CLIResult{"a", "t1", std::nullopt}));
       }},
      {"Gemini's JSON answer", R"({"response": "r", "session_id": "s", "stats": {"models": {"m": {"tokens": {"candidates": 1e999}}}}})",
       [](const std::string& text) {
         // The bad number sits deep in the statistics, yet it costs the whole parse, "response"
         // included.
         EXPECT_EQ(cli::gemini::parse_gemini_json_output(text), (cli::CLIResult{text, std::nullopt, std::nullopt}));
       }},
      {"Codex's credentials", R"({"tokens": {"access_token": "secret"}, "n": 1e999})",
       [](const std::string& text) { EXPECT_FALSE(cli::codex::has_access_token(text)); }},
      {"request body", R"({"jobId": "j", "message": "m", "x": 1e999})",
       [](const std::string& text) {
         auto any = read_json_value(text);
         ASSERT_FALSE(any.has_value());
         // The number spans columns 37 to 41, and again the last digit is reported.
         EXPECT_EQ(any.error(), "number out of range at line 1 column 41");
         auto chat = read_request<ChatRequest>(text);
         ASSERT_FALSE(chat.has_value());
         // A substring match, so the typed reader may put words of its own around the same
         // message.
         EXPECT_THAT(chat.error(), HasSubstr("number out of range at line 1 column 41"));
       }},
  };
  for (const auto& c : cases) {
    // Names the reader in any failure of this pass, since the checks themselves don't say which
    // case they belong to.
    SCOPED_TRACE(c.reader);
    c.check(c.text);
  }
}

}  // namespace
}  // namespace ondrel::server
