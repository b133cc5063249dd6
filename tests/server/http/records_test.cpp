// The request-record readers, the any-value reader and the query reader, with their exact
// error texts and positions.

#include <gtest/gtest.h>

#include "server/http/record_reader.h"
#include "server/http/records.h"

namespace ondrel::server {
namespace {

// `projectId` is the one member this record must have. `cli` and `lang` stay empty when they are
// left out, so the shortest valid body has a single member.
TEST(Records, AnalyzeRequestShapes) {
  auto plain = read_request<AnalyzeRequest>(R"({"projectId":"p1"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->project_id, "p1");
  EXPECT_FALSE(plain->cli);
  EXPECT_FALSE(plain->lang);

  // An explicit null on an optional member reads the same as leaving it out. On `projectId` it
  // would be a type error, as the error table below shows.
  auto nulls = read_request<AnalyzeRequest>(R"({"projectId":"p1","cli":null,"lang":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->cli);
  EXPECT_FALSE(nulls->lang);

  // The unknown member stands between two known ones, so its nested value must be consumed to its
  // exact end for `cli` to be found after it.
  auto extra = read_request<AnalyzeRequest>(R"({"projectId":"p1","extra":[1,2,{"a":null}],"cli":"codex"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->cli, "codex");

  auto escaped = read_request<AnalyzeRequest>(R"({"project\u0049d":"\ud83d\ude00\n"})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->project_id, "\xf0\x9f\x98\x80\n");
}

struct ErrorCase {
  const char* body;
  const char* error;
};

// A type error on a scalar points at the last byte read: in `{"projectId":5}` the key fills
// columns 2 to 12, the colon is 13 and the digit 14. A sequence is reported before its bracket is
// consumed, hence column 13 for `[1]` and column 0 for a bare `[]`. Syntax errors point at the
// offending byte, and a duplicate at the closing quote of the second key, even when the first
// value was null.
TEST(Records, AnalyzeRequestErrors) {
  const ErrorCase cases[] = {
      {"{}", "missing field `projectId` at line 1 column 2"},
      {R"({"projectId":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"projectId":-5})", "invalid type: integer `-5`, expected a string at line 1 column 15"},
      {R"({"projectId":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 16"},
      {R"({"projectId":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 16"},
      {R"({"projectId":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"projectId":[1]})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"projectId":"p","cli":true})", "invalid type: boolean `true`, expected a string at line 1 column 27"},
      {R"({"projectId":"p","lang":null,"lang":"ko"})", "duplicate field `lang` at line 1 column 35"},
      {"\"x\"", "invalid type: string \"x\", expected struct AnalyzeRequest at line 1 column 3"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected struct AnalyzeRequest at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected struct AnalyzeRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct AnalyzeRequest at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct AnalyzeRequest at line 1 column 5"},
      {"[]", "invalid type: sequence, expected struct AnalyzeRequest at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"projectId\":\"p\"", "EOF while parsing an object at line 1 column 16"},
      {"{\"projectId\":\"p\"} {}", "trailing characters at line 1 column 19"},
      {"{\"projectId\" \"p\"}", "expected `:` at line 1 column 14"},
      {"{\"projectId\":\"p\",}", "trailing comma at line 1 column 18"},
      {"{projectId:1}", "key must be a string at line 1 column 2"},
      {"{\n  \"projectId\": \"p\"\n  \"cli\": null}", "expected `,` or `}` at line 3 column 3"},
      {"{\"projectId\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{\"projectId\":\"\\x\"}", "invalid escape at line 1 column 16"},
      {"{\"projectId\":\"\xff\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"projectId\":x}", "expected value at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = read_request<AnalyzeRequest>(c.body);
    // This has to stop the test, since the next line asks for an error that a successful read
    // doesn't hold.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(Records, OtherRecords) {
  auto chat = read_request<ChatRequest>(R"({"jobId":"j","message":"m","displayMessage":null})");
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat->display_message);
  // An empty string is a present value and must stay distinct from null, which leaves the member
  // empty in the case above.
  auto shown = read_request<ChatRequest>(R"({"jobId":"j","message":"m","displayMessage":""})");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->display_message, "");
  // Both required members are missing here, and the error names `jobId`, the first of them. With
  // `jobId` given, the next case names `message`.
  EXPECT_EQ(read_request<ChatRequest>("{}").error(), "missing field `jobId` at line 1 column 2");
  EXPECT_EQ(read_request<ChatRequest>(R"({"jobId":"j"})").error(), "missing field `message` at line 1 column 13");
  EXPECT_EQ(read_request<ChatRequest>("true").error(),
            "invalid type: boolean `true`, expected struct ChatRequest at line 1 column 4");

  // Repeating a key is refused even when both values agree. Column 20 is the end of the second
  // key, so its value is not looked at.
  EXPECT_EQ(read_request<CLIRequest>(R"({"cli":"codex","cli":"codex"})").error(),
            "duplicate field `cli` at line 1 column 20");
  EXPECT_EQ(read_request<LogoutRequest>("1").error(),
            "invalid type: integer `1`, expected struct LogoutRequest at line 1 column 1");

  auto unchanged = read_request<SettingsUpdateRequest>(R"({"activeCli":null})");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->active_cli);
  EXPECT_FALSE(unchanged->onboarded);
  auto set = read_request<SettingsUpdateRequest>(R"({"activeCli":"gemini","onboarded":false})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->active_cli, "gemini");
  // The member itself is compared with false, because a plain truth test would only tell whether
  // it is set. A false that was sent must not look like a member left out.
  EXPECT_EQ(set->onboarded, false);
  EXPECT_EQ(read_request<SettingsUpdateRequest>(R"({"onboarded":"yes"})").error(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 18");
  EXPECT_EQ(read_request<SettingsUpdateRequest>(R"({"onboarded":null,"onboarded":true})").error(),
            "duplicate field `onboarded` at line 1 column 29");
  EXPECT_EQ(read_request<SettingsUpdateRequest>("\"s\"").error(),
            "invalid type: string \"s\", expected struct SettingsUpdateRequest at line 1 column 3");
}

// A member outside the record is never built: any JSON is skipped (no nesting limit, lone
// surrogate escapes), and what is no JSON (a number too large for a double included) is
// refused with the text and position that reading it as a value gives.
TEST(Records, UnknownMembersAreSkippedWhateverTheyHold) {
  // The prefix up to the colon is 21 bytes long, so the tested value starts at column 22 of the
  // body.
  const auto with_unknown = [](const std::string& value) { return R"({"projectId":"p","x":)" + value + "}"; };
  std::string deep;
  // Even steps open an object whose key is a lone surrogate and odd steps open an array, giving
  // 150 levels. The second loop closes them in reverse with the same parity test. The number in
  // the middle is too small for a double, which counts as zero and not as an error.
  for (int i = 0; i < 150; ++i) deep += i % 2 ? "[" : R"({"\udfff":)";
  deep += "-0.5e-999";
  for (int i = 149; i >= 0; --i) deep += i % 2 ? "]" : "}";
  for (const std::string& value :
       {std::string(R"("\ud800")"), std::string(R"("\udc00\ud800x")"), std::string(200, '[') + std::string(200, ']'),
        deep, std::string(R"([{}, [], {"a": [null, true, false, "\u00e9\""]}])"),
        std::string(" \r\n\t{ } ")}) {
    auto read = read_request<AnalyzeRequest>(with_unknown(value));
    ASSERT_TRUE(read) << value << ": " << read.error();
    EXPECT_EQ(read->project_id, "p");
  }
  // The closing brace that `with_unknown` adds becomes part of some of these inputs. `[` turns
  // into `[}`, a lone `{` is closed by it and leaves the outer object open, and `"abc` swallows it
  // and runs to the end of the body.
  for (const std::string& value :
       {std::string("[1,]"), std::string("[1 2]"), std::string("{\"a\" 1}"), std::string("{1:2}"), std::string("{\"a\":1,}"),
        std::string("{\"a\":1 \"b\""), std::string("["), std::string("{"), std::string("{\"a\""), std::string("[tru]"),
        std::string("01"), std::string("-"), std::string("1."), std::string("1e+"), std::string("\"\\x\""),
        std::string("\"\\u12G4\""), std::string("\"a\nb\""), std::string("\"\xff\""), std::string("\"abc"), std::string("x"),
        std::string("[1e999]")}) {
    const std::string body = with_unknown(value);
    // The any-value reader supplies the expected error, so no positions are written out here. It
    // gets the same whole body, because columns count from the start of the body and not of the
    // member.
    const auto as_value = read_json_value(body);
    ASSERT_FALSE(as_value) << value;
    EXPECT_EQ(read_request<AnalyzeRequest>(body).error(), as_value.error()) << value;
  }
  // The members the record reads are read whole: their text must be Unicode.
  EXPECT_EQ(read_request<AnalyzeRequest>(R"({"projectId":"\ud800"})").error(),
            "lone leading surrogate in hex escape at line 1 column 20");
  // The member is unknown, but its key must be decoded before it can be compared with the record's
  // names, so the lone surrogate fails there. Keys deeper inside a skipped value are not held to
  // this.
  EXPECT_EQ(read_request<AnalyzeRequest>(R"({"\ud800":1,"projectId":"p"})").error(),
            "lone leading surrogate in hex escape at line 1 column 8");
}

// Unlike the records, this reader accepts a repeated key and keeps the last value.
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a
// floating-point number. Blanks around the whole value are allowed.
TEST(AnyValue, ValuesAndErrors) {
  auto v = read_json_value(R"( {"b":[1,-2,3.5,true,null],"a":"x","a":"y","big":18446744073709551616} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"], "y");  // the last of repeated keys
  EXPECT_EQ((*v)["b"][0].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*v)["b"][1].get<std::int64_t>(), -2);
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ(read_json_value("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_json_value("[1 2]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(read_json_value("[").error(), "EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(read_json_value("01").error(), "invalid number at line 1 column 2");
  EXPECT_EQ(read_json_value("1e999").error(), "number out of range at line 1 column 5");
  EXPECT_EQ(read_json_value("\"\\ud800\"").error(), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(read_json_value("\"abc").error(), "EOF while parsing a string at line 1 column 4");
  EXPECT_EQ(read_json_value("nul").error(), "EOF while parsing a value at line 1 column 3");
}

// A pair is split at its first `=`, so `k=v` survives as a value, and a key without `=` has an
// empty value. Keys are decoded before matching (`%46` is `F`). A plus becomes a blank while `%2B`
// stays a plus, so pluses must be replaced before the percent escapes are decoded. Broken escapes
// stay as written, and a byte that is not UTF-8 becomes U+FFFD.
TEST(LatestJobQueryReader, Cases) {
  EXPECT_EQ(read_latest_job_query("figmaFileKey=abc%20def")->figma_file_key, "abc def");
  EXPECT_EQ(read_latest_job_query("figmaFileKey=a+b%2Bc")->figma_file_key, "a b+c");
  EXPECT_EQ(read_latest_job_query("figmaFileKey=")->figma_file_key, "");
  EXPECT_EQ(read_latest_job_query("figmaFileKey")->figma_file_key, "");
  EXPECT_EQ(read_latest_job_query("figma%46ileKey=x")->figma_file_key, "x");
  EXPECT_EQ(read_latest_job_query("figmaFileKey=%zz%")->figma_file_key, "%zz%");
  EXPECT_EQ(read_latest_job_query("figmaFileKey=%ff")->figma_file_key, "\xef\xbf\xbd");
  EXPECT_EQ(read_latest_job_query("a=1&&figmaFileKey=k=v&b")->figma_file_key, "k=v");
  EXPECT_FALSE(read_latest_job_query("other=1")->figma_file_key);
  EXPECT_FALSE(read_latest_job_query("")->figma_file_key);
  // A repeated `figmaFileKey` refuses the whole query, whether or not the values agree. Without
  // the key the read succeeds and leaves the member empty.
  EXPECT_FALSE(read_latest_job_query("figmaFileKey=a&figmaFileKey=b"));
  EXPECT_FALSE(read_latest_job_query("figmaFileKey=a&figmaFileKey=a"));
}

// Replies are compared as exact text: no blanks, and a quote inside an id comes out escaped.
TEST(ReplyRecords, CompactSingleKey) {
  EXPECT_EQ(to_json_text(ImportResponse{"p-1"}), R"({"projectId":"p-1"})");
  EXPECT_EQ(to_json_text(AnalyzeResponse{"j\"1"}), R"({"jobId":"j\"1"})");
  EXPECT_EQ(to_json_text(SetupResponse{"s"}), R"({"setupId":"s"})");
}

}  // namespace
}  // namespace ondrel::server
