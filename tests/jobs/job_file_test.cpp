/*
 * Checks that the job file's writer, its two readers and its id rule agree with each other and
 * with fixture files. Most tests run a loop: a job goes through file_text, which dumps its result
 * as compact text and hands that to render_job_file, and the text is compared with known bytes or
 * read back. parse_job_file yields a whole Job, while read_stored_job keeps the result as text, so
 * the first serves as the reference for the second. The tests share no state and need no
 * particular order.
 */
#include "jobs/job_file.h"

#include <gtest/gtest.h>

#include "jobs/job_fixtures.h"
#include "jobs/timestamp.h"

namespace ondrel::jobs {
namespace {

using test::file_text;
using test::golden_complete_job;
using test::golden_failed_job;
using test::job_of;
using test::read_fixture;

// Comparing whole texts and whole jobs means that a change in key order, spacing, escaping or in
// which members are written shows up here. The fixtures and the builders in job_fixtures.h must
// therefore change together.
TEST(JobFile, GoldenFilesAreByteExactBothWays) {
  struct Case {
    const char* fixture;
    Job job;
  };
  const Case cases[] = {{"complete_job.json", golden_complete_job()}, {"failed_job.json", golden_failed_job()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string golden = read_fixture(c.fixture);
    EXPECT_EQ(file_text(c.job), golden);
    auto parsed = parse_job_file(golden);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.job);
  }
}

// Results of every shape the file lays out: a result given as its compact text is written with
// the bytes of the library's two-space dump of the value, one level in.
TEST(JobFile, AResultGivenAsTextIsLaidOutAsTheValue) {
  // The shapes cover what a layout made from text can get wrong: empty containers, which stay on
  // one line, punctuation inside strings, escapes, bytes that are not UTF-8, and integers near the
  // 64-bit limits, which would lose digits if they passed through a double.
  const json results[] = {
      *golden_complete_job().result,
      json(nullptr),
      json::object(),
      json::array(),
      json::parse(R"({"a":[],"b":{},"c":[{}],"d":[[],[[]]],"e":{"f":{"g":[1,2.5,-0.0,1e300,true,null]}}})"),
      json::parse(R"({"q":"quote \" comma, colon: brace { } bracket [ ] slash \\ end\\","u":"\u0001\u001f\t\n\u00e9\u2028"})"),
      json{{"bad", "invalid \xFF\xFE UTF-8"}, {"ok", "\xEC\x99\x9C"}},
      json{{"big", std::uint64_t{18446744073709551615u}}, {"neg", std::int64_t{-9223372036854775807}}},
  };
  for (const json& result : results) {
    SCOPED_TRACE(core::dump(result));
    const Job job = golden_failed_job();
    // The expected text is made by splicing: the job is rendered with a null result, then that
    // member is replaced by the library's own indented dump. This works because the job's other
    // members hold no such text. If it were not found, replace would throw.
    std::string pretty = render_job_file(job, "null");
    const std::string null_result = "\"result\": null";
    pretty.replace(pretty.find(null_result), null_result.size(), "\"result\": " + core::dump(result, 2, 1));
    EXPECT_EQ(render_job_file(job, core::dump(result)), pretty);
  }
  // Ties the spliced template itself to the fixture. Without this the loop would only compare the
  // renderer's output with other output of the same renderer.
  Job none = golden_failed_job();
  EXPECT_EQ(render_job_file(none, "null"), read_fixture("failed_job.json"));
}

// Both fields are set to real values, yet the text must still equal the fixture made without them.
// Comparing all the bytes catches a leak under whatever key it might appear.
TEST(JobFile, MemoryOnlyFieldsAreNeverWritten) {
  Job job = golden_complete_job();
  job.ui_context = "Frame: Login";
  job.partial_result = json{{"insights", json::array()}};
  EXPECT_EQ(file_text(job), read_fixture("complete_job.json"));
}

// The initializers give type before message and role before content, so the expected texts show
// sorting by key and not the order of the members.
TEST(JobFile, RecordsAsJsonValuesHaveSortedKeys) {
  EXPECT_EQ(core::dump(json(JobError{"CLI_ERROR", "m"})), R"({"message":"m","type":"CLI_ERROR"})");
  EXPECT_EQ(core::dump(json(std::vector<ChatMessage>{{"user", "c"}})), R"([{"content":"c","role":"user"}])");
}

// The replacement happens on writing: the single byte FF becomes the three bytes EF BF BD, the
// character U+FFFD. The original byte is lost, but the file stays readable, whereas a raw FF in a
// file makes the readers refuse it.
TEST(JobFile, InvalidUtf8IsReplacedNotFatal) {
  Job job = golden_failed_job();
  job.chat_history = {{"assistant", "bad \xFF byte"}};
  auto parsed = parse_job_file(file_text(job));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->chat_history[0].content, "bad \xEF\xBF\xBD byte");
}

// The object is left open on purpose, so each case adds its own members and the closing brace. It
// already holds status, so adding that key again makes a repeated key.
constexpr const char* kMinimal = R"({"job_id":"a","project_id":"p","cli":"codex","status":"queued","created_at":"t")";

TEST(JobFile, ReaderRules) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string m = kMinimal;
  // A key counts as repeated only within one object: the nested case with several "k" is accepted
  // because each stands in a different object. Absent and null are not the same for every member:
  // created_at and chat_history may be missing but are refused as null.
  const Case cases[] = {
      {m + "}", true},
      // Optional members: missing or null are both absent.
      {m + R"(,"result":null,"error":null,"cli_session_id":null,"figma_file_key":null,"figma_page_id":null,)"
           R"("figma_page_name":null,"cli_model":null})",
       true},
      // Unknown keys are ignored, at the top and inside records.
      {m + R"(,"future_field":{"x":1},"chat_history":[{"role":"user","content":"hi","ts":1}]})", true},
      {m + R"(,"result":42})", true},  // any JSON value is a result
      {m + R"(,"status":"partial"})", false},  // repeated key
      {m + R"(,"error":{"type":"A","message":"m","type":"B"}})", false},
      {m + R"(,"chat_history":[{"role":"user","role":"user","content":"c"}]})", false},
      {m + R"(,"result":{"k":1,"k":2}})", false},
      {m + R"(,"result":{"k":1,"\u006b":2}})", false},  // the same key once unescaped
      {m + R"(,"result":[{"k":1},{"k":2,"j":{"k":[{"k":3}]}}]})", true},
      {m + R"(,"result":{"a\":b":":","c":[":",{"d\\":"\":"}]}})", true},  // colons inside strings
      {m + " ,\n \"result\" : { \"k\" :1 , \"k\"\t: 2 } }", false},
      {R"({"project_id":"p","cli":"codex","status":"queued"})", false},  // no job_id
      {R"({"job_id":"a","cli":"codex","status":"queued"})", false},
      {R"({"job_id":"a","project_id":"p","status":"queued"})", false},
      {R"({"job_id":"a","project_id":"p","cli":"codex"})", false},
      {R"({"job_id":null,"project_id":"p","cli":"codex","status":"queued"})", false},
      {R"({"job_id":"a","project_id":"p","cli":"codex","status":1})", false},
      {R"({"job_id":"a","project_id":"p","cli":"codex","status":"queued","created_at":null})", false},
      {R"({"job_id":"a","project_id":"p","cli":"codex","status":"queued","created_at":5})", false},
      {m + R"(,"chat_history":null})", false},
      {m + R"(,"chat_history":{}})", false},
      {m + R"(,"chat_history":[{"role":"user"}]})", false},
      {m + R"(,"chat_history":[{"role":"user","content":7}]})", false},
      {m + R"(,"chat_history":["hi"]})", false},
      {m + R"(,"error":{"type":"CLI_ERROR"}})", false},
      {m + R"(,"error":"CLI_ERROR"})", false},
      {m + R"(,"figma_page_id":12})", false},
      {m + R"(,"cli_model":true})", false},
      {m, false},  // truncated
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"("job")", false},
  };
  for (const auto& c : cases) {
    auto r = parse_job_file(c.text);
    // A plain expectation lets the remaining cases run, and the failing text is printed to tell
    // them apart. The error is asked for only when there is no value.
    EXPECT_EQ(r.has_value(), c.accepted) << c.text << (r ? "" : " -> " + r.error());
  }
}

TEST(JobFile, ReadValuesAndDefaults) {
  auto job = parse_job_file(std::string(kMinimal) + R"(,"result":null,"error":{"type":"T","message":"M"}})");
  ASSERT_TRUE(job.has_value());
  // A null in the file reads as no result at all, not as a result holding a JSON null.
  EXPECT_FALSE(job->result.has_value());
  EXPECT_EQ(job->error, (JobError{"T", "M"}));
  EXPECT_TRUE(job->chat_history.empty());
  EXPECT_EQ(job->created_at, "t");  // any text is kept as it is

  // A missing created_at is filled with the time of reading, so the test brackets it between two
  // clock readings. They are compared as text, which relies on all three having the same form with
  // the largest unit first.
  const std::string before = now_rfc3339();
  auto no_time = parse_job_file(R"({"job_id":"a","project_id":"p","cli":"codex","status":"complete"})");
  const std::string after = now_rfc3339();
  ASSERT_TRUE(no_time.has_value());
  EXPECT_GE(no_time->created_at, before);
  EXPECT_LE(no_time->created_at, after);
  EXPECT_TRUE(no_time->created_at.ends_with("+00:00"));
}

// The store's reading of a file takes and refuses what the parse does, and keeps the result
// as the compact dump of the parsed value, byte for byte: files as the agent writes them, and
// files written by other means (escapes, numbers, key order, white space, repeated keys).
TEST(JobFile, StoredJobIsTheParsedJobWithItsResultAsCompactText) {
  // Ends in a comma, so each case must add at least one member and close the object.
  const std::string head = R"({"job_id":"a","project_id":"p","cli":"codex","status":"complete","created_at":"t",)";
  // Nothing closes these brackets, so the text is not JSON whatever depth a reader allows.
  const std::string deep(130, '[');
  // No case names its expected outcome; it comes from parse_job_file at run time. The numbers are
  // chosen because their compact text can differ from the file's: 1e5 becomes 100000.0, and
  // 18446744073709551616, one past the unsigned 64-bit limit, is held as a double and becomes
  // 1.8446744073709552e+19. Copying the file's characters would fail there.
  const std::string cases[] = {
      read_fixture("complete_job.json"),
      read_fixture("failed_job.json"),
      file_text(job_of(golden_failed_job(), json::parse(R"({"e":{"f":{"g":[1,2.5,-0.0,1e300,true,null,"\u0001\"\\"]}}})"))),
      head + R"("result":{"s":["a\/b","\u00e9","\u0041","\ud83d\ude00","\u001F","\u0000","x\ty","Ã©","\"","\\","\b\f\n\r"]}})",
      head + R"("result":{"n":[1.0,1e5,-0,-0.0,1E+2,0.1,2.5e-3,1e-400,123456789012345678901234567890,-9223372036854775808,-9223372036854775809,18446744073709551615,18446744073709551616,0.30000000000000004,5e-324]}})",
      head + R"("result":{"b":1,"a":{"d":[{"z":0,"y":1}],"c":2}}})",  // keys out of order: sorted
      head + R"("result":{"\u0062":1,"a":2,"Ã©":3,"z":4,"Z":5}})",
      head + "\"result\" :\r\n\t{ \"k\" : [ 1 , { } , [ ] ] }\n}\n",
      R"({"result":{"x":1},"cli_model":null,"status":"failed","cli":"c","project_id":"p","job_id":"a","created_at":"t","extra":{"b":{"d":1,"c":2},"a":[]}})",
      head + R"("result":"just text"})",
      head + R"("result":42})",
      head + R"("result":[]})",
      head + R"("result":{}})",
      head + R"("result":null})",
      head + R"("error":null,"chat_history":[{"content":"c\n","role":"user","at":{"x":[1]}}]})",
      // Refused.
      head + R"("result":{"k":1,"k":2}})",
      head + R"("result":{"k":1,"\u006b":2}})",
      head + R"("result":{"b":1,"a":2,"b":3}})",
      head + R"("result":{"x":1},"result":{"x":1}})",
      head + R"("extra":1,"extra":2})",
      head + R"("extra":{"q":1,"q":1}})",
      head + R"("result":{"n":1e999}})",
      head + R"("result":{"n":01}})",
      head + R"("result":{"n":+1}})",
      head + R"("result":{"n":.5}})",
      head + R"("result":{"n":1.}})",
      head + R"("result":{"n":NaN}})",
      head + R"("result":{"s":"\ud800"}})",
      head + R"("result":{"s":"\udc00\ud800"}})",
      head + "\"result\":{\"s\":\"bad \xFF\"}}",
      head + "\"result\":{\"s\":\"raw\ttab\"}}",
      head + R"("result":{"s":"\x"}})",
      head + R"("result":)" + deep + "}",
      head + R"("result":{"a":1,}})",
      head + R"("result":{"a":1})",
      head + R"("result":{"a":1}} x)",
      head + R"("result":{"a":1}})" + std::string(1, '\0'),
      "\xEF\xBB\xBF" + head + R"("result":1})",
      head + R"("result":{'a':1}})",
      head + R"("result":/*c*/1})",
      head + R"("status":7})",
      head + R"("chat_history":[{"role":"user"}]})",
      R"({"job_id":"a","project_id":"p","cli":"codex","result":{"a":1}})",
      "[1]",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_job_file(text);
    const auto stored = read_stored_job(text);
    // The message picks the side that failed: when the parse succeeded, only the stored reading
    // can hold an error.
    ASSERT_EQ(stored.has_value(), parsed.has_value()) << (parsed ? stored.error() : parsed.error());
    if (!parsed) {
      // Refusals must match in wording too, so it makes no difference to a caller which reader
      // reported the error. The continue keeps the checks below from dereferencing empty values.
      EXPECT_EQ(stored.error(), parsed.error());
      continue;
    }
    // The cast leaves out the result and the other members that Job adds to JobRecord. The result
    // is compared separately below, as text.
    EXPECT_EQ(stored->record, static_cast<const JobRecord&>(*parsed));
    // For a null or missing result there must be no text, rather than the text "null".
    ASSERT_EQ(stored->result_text.has_value(), parsed->result.has_value());
    if (parsed->result) {
      EXPECT_EQ(*stored->result_text, core::dump(*parsed->result));
    }
  }
}

// An id becomes part of a file name, so it must stay a single path component. Only the exact names
// "." and ".." are refused for their dots: "..a" and "a.b" are ordinary names.
TEST(JobFile, SafeJobIds) {
  for (std::string_view id : {"3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "a", "..a", "a.b"}) {
    EXPECT_TRUE(is_safe_job_id(id)) << id;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal. Made from a plain C string, "a\0b" would end
  // at the NUL and be tested as "a", which is accepted.
  for (std::string_view id : {""sv, "."sv, ".."sv, "../x"sv, "a/b"sv, "/etc/passwd"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_safe_job_id(id)) << id;
  }
}

}  // namespace
}  // namespace ondrel::jobs
