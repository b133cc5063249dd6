/*
 * Checks how the tool's output is parsed and how its stream-json input is built. The readers that
 * work without a JSON tree are measured against the tree: what they accept must equal what the
 * tree gives, and what they refuse is left to it. That comparison runs over hand-written lines,
 * which also fix what is accepted, and over the recorded .jsonl lines. On the input side the
 * random session id is masked before messages are compared, and a head joined to its rest must
 * equal one dump of the whole message.
 */
#include "cli/claude/stream_json.h"

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/files.h"
#include "support/adapter_test.h"
#include "support/fixture_file.h"

namespace ondrel::cli::claude {
namespace {

TEST(ParseClaudeJsonOutput, OneValueJsonLinesOrRawText) {
  const std::string raw_object = R"({"result": 42, "session_id": "s"})";
  // Text that is one JSON value is read as such; otherwise its lines are read one by one and lines
  // that are no JSON are skipped. Results are joined without a separator, so "a" and "b" give
  // "ab"; the last session id and the first model count. Without a result that is text, the
  // response is the whole input, yet a session id or model found on the way is kept, as in
  // raw_object, whose result is 42.
  const OutputCase cases[] = {
      {"one object", R"({"result": "hi", "session_id": "s1", "model": "opus"})", {"hi", "s1", "opus"}},
      {"one object with white space around", "\n  {\"result\": \"hi\"}  \n", {"hi", std::nullopt, std::nullopt}},
      {"result that is not a string gives the whole text", raw_object, {raw_object, "s", std::nullopt}},
      {"a value that is not an object", "[1, 2]", {"[1, 2]", std::nullopt, std::nullopt}},
      {"two result lines joined", "{\"result\": \"a\"}\n{\"result\": \"b\"}\n", {"ab", std::nullopt, std::nullopt}},
      {"last session id, first model",
       "{\"session_id\": \"s1\", \"model\": \"m1\"}\n{\"model\": \"m2\"}\n{\"session_id\": \"s3\", \"result\": \"x\"}",
       {"x", "s3", "m1"}},
      {"CRLF lines and a non-JSON line between",
       "{\"result\": \"a\"}\r\nnot json\r\n{\"result\": \"b\"}\r\n", {"ab", std::nullopt, std::nullopt}},
      {"empty text", "", {"", std::nullopt, std::nullopt}},
      {"no result anywhere: whole text unchanged", "{\"type\": \"system\"}\nplain words\n",
       {"{\"type\": \"system\"}\nplain words\n", std::nullopt, std::nullopt}},
      {"keys spelled with escapes count", R"({"res\u0075lt": "hi", "\u0073ession_id": "s1"})", {"hi", "s1", std::nullopt}},
      {"an escaped line's model", "{\"mod\\u0065l\": \"m\"}\n{\"x\": 1}", {"{\"mod\\u0065l\": \"m\"}\n{\"x\": 1}", std::nullopt, "m"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_claude_json_output(c.text), c.expected) << c.name;
    // Where no member can be found, the answer is the text itself, and nothing else.
    if (!may_hold_output_members(c.text)) {
      // The check goes one way: a false answer promises that parsing finds nothing, a true one
      // promises nothing. The rows with escaped keys matter here, since a search for the plain key
      // names alone would miss them and break this promise.
      EXPECT_EQ(c.expected, (CLIResult{c.text, std::nullopt, std::nullopt})) << c.name;
    }
  }
}

// Where a failed run gives its reason on standard output: today's releases print their
// result line with "is_error" and nothing on standard error.
TEST(ClaudeFailureReason, FromTheLastResultLine) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  // The subtype says "success" although the run failed, so is_error has to decide; going by the
  // subtype would lose the reason.
  const std::string document =
      json{{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", not_logged_in},
           {"session_id", "a9f1"}, {"api_error", "no_credential"}}
          .dump();
  // The assistant line has an "error" of its own, "authentication_failed", which must not be
  // taken: the expected reason is the text of the result line after it.
  const std::string stream =
      R"({"type":"system","subtype":"init","session_id":"3fc7","model":"claude-opus"})"
      "\n" +
      json{{"type", "assistant"},
           {"message", {{"model", "<synthetic>"}, {"content", {{{"type", "text"}, {"text", not_logged_in}}}}}},
           {"error", "authentication_failed"}}
          .dump() +
      "\n" + document + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // The reason is the result text, else the error text, else the texts in the errors list joined
  // with "; ", so "no tty", 5 and "bad flag" give "no tty; bad flag". A line counts as failed by
  // is_error or, without that flag, by an error subtype. Each later result line replaces what was
  // found before, even when it has no reason to give.
  const Case cases[] = {
      {"one result document", document + "\n", not_logged_in},
      {"stream-json lines", stream, not_logged_in},
      {"the last result line wins",
       R"({"type":"result","is_error":true,"result":"first"})" "\n" R"({"type":"result","is_error":true,"result":"second"})",
       "second"},
      {"the error text without a result text", R"({"type":"result","subtype":"error_during_execution","error":"boom"})",
       "boom"},
      {"the errors list of a start-up failure",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["no tty",5,"bad flag"]})",
       "no tty; bad flag"},
      {"a result text wins over the error", R"({"type":"result","is_error":true,"result":"r","error":"e"})", "r"},
      {"lines that are not result lines", R"({"type":"assistant","error":"authentication_failed","result":"x"})", std::nullopt},
      {"a result line without texts", R"({"type":"result","is_error":true,"result":5,"error":{"message":"m"}})", std::nullopt},
      {"a later result line without texts clears the reason",
       R"({"type":"result","is_error":true,"result":"old"})" "\n" R"({"type":"result","is_error":true})", std::nullopt},
      // A successful result holds the answer, never a reason.
      {"a successful result line", R"({"type":"result","subtype":"success","is_error":false,"result":"the answer"})",
       std::nullopt},
      {"a result line that says nothing of an error", R"({"type":"result","result":"the answer"})", std::nullopt},
      {"a later successful result line clears the reason",
       R"({"type":"result","is_error":true,"result":"old"})" "\n" R"({"type":"result","subtype":"success","result":"a"})",
       std::nullopt},
      {"not JSON", "Not logged in\n", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason_of_output(c.text), c.expected) << c.name;
}

// A partial-message line read without its tree gives what its tree gives, and only for lines
// that core::parse_json reads as an object of that type; every other line is left to the tree.
void expect_as_its_tree(std::string_view line, const std::string& name) {
  // A refusal ends the check without a failure, because the tree then reads the line. Lines that
  // must be accepted therefore need a check of their own beside this helper.
  const auto fast = read_stream_event_line(line);
  if (!fast) return;
  const auto tree = core::parse_json(line);
  // A fatal assertion needs a function that returns void, and it leaves only this helper, so the
  // caller goes on with its next line.
  ASSERT_TRUE(tree) << name << ": read a line that is no JSON value";
  EXPECT_EQ(core::text_or(*tree, "type", ""), "stream_event") << name;
  EXPECT_EQ(*fast, stream_event_of(*tree)) << name;
}

TEST(StreamEventLine, ReadWithoutATreeAsItsTreeReadsIt) {
  // The delta is pasted in as raw text, so a case can close it early and add members after it. For
  // example {"text":"a"},"delta":{"text":"b"} puts two deltas into one event.
  const auto event = [](std::string delta) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)" + delta +
           R"(},"session_id":"s","parent_tool_use_id":null,"uuid":"u"})";
  };
  // The session id and the event type are expected even without a text: a delta that is not used
  // does not make the line refused.
  const auto piece = [](std::optional<std::string> text) {
    return StreamEventLine{.session_id = "s", .event_type = "content_block_delta", .delta_text = std::move(text)};
  };
  // The brackets make kJsonDepthLimit - 1 levels and the line's own object adds the last one. The
  // "nested deeper" case adds one more bracket and must be refused.
  std::string deep = "1";
  for (int i = 0; i < core::kJsonDepthLimit - 1; ++i) deep = "[" + deep + "]";  // the line at the limit
  struct Case {
    std::string name;
    std::string line;
    std::optional<StreamEventLine> expected;
  };
  // An expected std::nullopt means that the line is refused, while an empty StreamEventLine{}
  // means that it is accepted with nothing to report. Of repeated keys the last one counts, even
  // when its value is of the wrong kind: "delta":null after a delta with a text leaves no text. A
  // delta's type rules its text out only when it is itself a text other than "text_delta", so the
  // type 7 still gives "t".
  const Case cases[] = {
      {"today's piece", event(R"({"type":"text_delta","text":"Hi"})"), piece("Hi")},
      {"escapes", event(R"({"type":"text_delta","text":"a\"b\\c\/d\n\t\u0001\u00e9"})"),
       piece("a\"b\\c/d\n\t\x01\xc3\xa9")},
      {"a surrogate pair", event(R"({"type":"text_delta","text":"\ud83d\ude00!"})"), piece("\xf0\x9f\x98\x80!")},
      {"characters as they are", event(R"({"type":"text_delta","text":"h\u00e9 ✓ 😀"})"),
       piece("h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80")},
      {"a delta of another type", event(R"({"type":"thinking_delta","text":"hm"})"), piece(std::nullopt)},
      {"a delta type that is no text", event(R"({"type":7,"text":"t"})"), piece("t")},
      {"a delta without its type", event(R"({"text":"t"})"), piece("t")},
      {"a text that is no text", event(R"({"type":"text_delta","text":["t"]})"), piece(std::nullopt)},
      {"the later delta counts", event(R"({"text":"a"},"delta":{"text":"b"})"), piece("b")},
      {"a later delta that is no object", event(R"({"text":"a"},"delta":null)"), piece(std::nullopt)},
      {"message start",
       R"({"type":"stream_event","event":{"type":"message_start","message":{"model":"m","content":[]}}})",
       StreamEventLine{.event_type = "message_start"}},
      {"top-level texts and their kinds",
       R"({"type":"stream_event","session_id":5,"model":null,"result":"r","event":[1]})",
       StreamEventLine{.result = "r"}},
      {"the later event counts", R"({"type":"stream_event","event":{"type":"x"},"event":"y"})", StreamEventLine{}},
      {"keys spelled with escapes", R"({"type":"stream_event","ev\u0065nt":{"\u0074ype":"x"},"\u0073ession_id":"s"})",
       StreamEventLine{.session_id = "s", .event_type = "x"}},
      {"white space around", " \t{ \"type\" : \"stream_event\" , \"event\" : { } }\r\n ", StreamEventLine{}},
      {"nested as deep as the limit allows", R"({"type":"stream_event","x":)" + deep + "}", StreamEventLine{}},
      // What core::parse_json refuses is refused, even where nothing is read of it.
      {"nested deeper", R"({"type":"stream_event","x":[)" + deep + "]}", std::nullopt},
      {"a lone surrogate in a member not read", event(R"({"text":"t"},"uuid":"\ud800")"), std::nullopt},
      {"invalid UTF-8 in a member not read", event(R"({"text":"t"},"uuid":")" "\xff\""), std::nullopt},
      {"a control character", event("{\"text\":\"a\x01\"}"), std::nullopt},
      {"bytes after the value", event(R"({"text":"t"})") + " x", std::nullopt},
      {"a cut line", event(R"({"text":"t"})").substr(0, 60), std::nullopt},
      {"a trailing comma", R"({"type":"stream_event",})", std::nullopt},
      {"another type", R"({"type":"assistant","note":"stream_event"})", std::nullopt},
      {"the later type counts", R"({"type":"stream_event","type":"result","result":"r"})", std::nullopt},
      {"not an object", R"(["stream_event"])", std::nullopt},
      // Left to the tree, which reads them as the library does.
      {"a type spelled with escapes", R"({"type":"stre\u0061m_event","event":{}})", std::nullopt},
      {"a byte-order mark", "\xef\xbb\xbf" + event(R"({"text":"t"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_stream_event_line(c.line), c.expected) << c.name;
    // The table fixes what is accepted and with which values; this call then holds the same line
    // to the tree, so a wrong expectation in the table can't hide a difference between the two.
    expect_as_its_tree(c.line, c.name);
  }
  // A number beyond a double: refused as the tree refuses it.
  expect_as_its_tree(R"({"type":"stream_event","n":1e999})", "a number beyond a double");
  // Covers a negative zero, 1.5e-400, which is too small for a double, and 18446744073709551616,
  // which is 2^64 and so one more than an unsigned 64-bit integer holds. Only agreement is asked
  // for: the reader may also refuse the line.
  expect_as_its_tree(R"({"type":"stream_event","n":-0,"m":1.5e-400,"k":18446744073709551616})", "numbers");
}

TEST(StreamEventLine, EveryRecordedLineReadsAsItsTree) {
  // Counts the accepted lines, because the loops below would pass without checking anything if the
  // folder held no .jsonl files or the reader refused every line.
  std::size_t read_without_tree = 0;
  const auto folder = std::filesystem::path(ONDREL_TEST_FIXTURES) / "tools" / "claude";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream lines(core::read_file(entry.path()).value());
    for (std::string line; std::getline(lines, line);) {
      expect_as_its_tree(line, entry.path().filename().string());
      if (read_stream_event_line(line)) ++read_without_tree;
      // Every partial-message line of today's release is read without its tree.
      if (auto tree = core::parse_json(line); tree && core::text_or(*tree, "type", "") == "stream_event") {
        EXPECT_TRUE(read_stream_event_line(line)) << line;
      }
    }
  }
  EXPECT_GT(read_without_tree, 10u);
}

// A line read without its tree gives the facts its tree gives; `taken` says whether the reader
// took it at all (what it refuses is left to the tree).
void expect_facts_as_its_tree(std::string_view line, const std::string& name, std::optional<bool> taken = {}) {
  // Without `taken` either choice of the reader is fine, and only the facts of an accepted line
  // are compared.
  const auto fast = read_claude_line(line);
  // This asks whether an expectation was given, not whether it is true: a `taken` of false must
  // still be checked, as it demands a refusal.
  if (taken) {
    EXPECT_EQ(fast.has_value(), *taken) << name;
  }
  if (!fast) return;
  auto tree = core::parse_json(line);
  ASSERT_TRUE(tree) << name << ": read a line that is no JSON value";
  EXPECT_EQ(*fast, claude_line_of(*tree)) << name;
}

TEST(ClaudeLine, ReadWithoutATreeAsItsTreeReadsIt) {
  std::string deep = "1";
  for (int i = 0; i < core::kJsonDepthLimit - 1; ++i) deep = "[" + deep + "]";
  struct Case {
    std::string name;
    std::string line;
    bool taken;
  };
  // Rows 3, 8 and 13, counted from 0, are read again by index after the loop, so a row added or
  // removed before them shifts those checks to other lines.
  const Case cases[] = {
      {"an answer", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\nb"}]},"session_id":"s"})",
       true},
      {"a result", R"({"type":"result","subtype":"success","is_error":false,"result":"x\"y\\z\/","session_id":"s"})", true},
      {"escapes and characters", R"({"type":"result","result":"\b\f\n\r\t\u0000\u00e9\u2028 é  😀 \ud83d\ude00"})",
       true},
      {"blocks of every kind",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","text":"t"},{"text":"no type"},)"
       R"({"type":"text","text":7},"x",null,{"type":"text"},{"text":"b","type":"text"},{"type":"text","text":"\u0041"}]}})",
       true},
      {"the later message and content count",
       R"({"message":{"content":[{"type":"text","text":"a"}]},"type":"assistant","message":{"content":[],"content":[{"type":"text","text":"b"}]}})",
       true},
      {"a message that is no object", R"({"type":"assistant","message":["content"]})", true},
      {"content that is no list", R"({"type":"assistant","message":{"content":{"type":"text","text":"a"}}})", true},
      {"an error message", R"({"type":"assistant","is_api_error_message":true,"message":{"content":[]}})", true},
      {"a failure and its reasons",
       R"({"type":"result","is_error":true,"error":"e","errors":["a",1,"b",null],"result":null})", true},
      {"errors with no text", R"({"type":"result","subtype":"error_x","errors":[1,{}]})", true},
      {"errors that are no list", R"({"type":"result","subtype":"error_x","errors":"a"})", true},
      {"the later flag counts", R"({"type":"result","is_error":true,"is_error":1,"subtype":"error","subtype":null})",
       true},
      {"retry numbers",
       R"({"type":"system","subtype":"api_retry","attempt":1.0,"max_retries":-0,"error_status":1e5,"error":"o"})", true},
      {"retry numbers past the range",
       R"({"type":"system","subtype":"api_retry","attempt":18446744073709551615,"max_retries":-9223372036854775808,)"
       R"("error_status":184467440737095516160,"x":1e-400})",
       true},
      {"retry numbers that are no numbers", R"({"type":"system","subtype":"api_retry","attempt":"1","max_retries":null})",
       true},
      {"a top-level delta", R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"p"}})", true},
      {"a partial message", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"p"}}})", true},
      {"keys with escapes", R"({"\u0074ype":"res\u0075lt","r\u0065sult":"a","\"":1})", true},
      {"keys out of order and white space", " {\t\"result\" :\r\n\"a\" , \"model\":\"m\",\"type\" : \"result\" }\n", true},
      {"no type", R"({"result":"r","model":"m","session_id":"s"})", true},
      {"an empty object", "{}", true},
      {"nested as deep as the limit allows", R"({"type":"result","x":)" + deep + "}", true},
      // What the reader refuses goes to the tree.
      {"nested deeper", R"({"type":"result","x":[)" + deep + "]}", false},
      {"a lone surrogate", R"({"type":"result","result":"\ud800"})", false},
      {"invalid UTF-8", "{\"type\":\"result\",\"result\":\"\xff\"}", false},
      {"a control character", "{\"type\":\"result\",\"result\":\"a\tb\"}", false},
      {"bytes after the value", R"({"type":"result"} x)", false},
      {"a cut line", R"({"type":"assistant","message":{"content":[{"type":"text","text":"ab)", false},
      {"a number beyond a double", R"({"type":"result","n":1e999})", false},
      {"not an object", R"(["result"])", false},
      {"a byte-order mark", "\xef\xbb\xbf{\"type\":\"result\"}", false},
  };
  for (const auto& c : cases) expect_facts_as_its_tree(c.line, c.name, c.taken);

  // What the facts say, beyond agreeing with the tree.
  const auto facts = read_claude_line(cases[3].line);
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->text_blocks.size(), 2u);
  EXPECT_EQ(facts->text_blocks[0].str(), "b");
  EXPECT_EQ(facts->text_blocks[1].str(), "A");
  const auto failure = read_claude_line(cases[8].line);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->reports_error());
  // The error text "e" comes before the errors list, and the null result is passed over as it is
  // no text. The list is still kept: "a" and "b" are joined, while 1 and null are left out.
  EXPECT_EQ(failure->reason(), "e");
  EXPECT_EQ(failure->errors, "a; b");
  const auto retry = read_claude_line(cases[13].line);
  ASSERT_TRUE(retry);
  // 18446744073709551615 is 2^64 - 1, whose bits read as a signed 64-bit integer are -1.
  EXPECT_EQ(retry->attempt, "-1");  // as the tree's value gives it
  // This is the lowest signed 64-bit value, so it still fits and keeps its digits.
  EXPECT_EQ(retry->max_retries, "-9223372036854775808");
  // 184467440737095516160 is ten times 2^64, so no 64-bit integer holds it, and "?" stands in its
  // place.
  EXPECT_EQ(retry->error_status, "?");
}

TEST(ClaudeLine, EveryRecordedLineReadsAsItsTree) {
  std::size_t lines = 0;
  const auto folder = std::filesystem::path(ONDREL_TEST_FIXTURES) / "tools" / "claude";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream text(core::read_file(entry.path()).value());
    for (std::string line; std::getline(text, line);) {
      // Every object the tool prints is read without its tree.
      const auto tree = core::parse_json(line);
      // The expectation comes from the tree itself, so this is strict both ways: a recorded line
      // that is a JSON object must be accepted, and a line that is anything else must be refused.
      expect_facts_as_its_tree(line, entry.path().filename().string(), tree && tree->is_object());
      ++lines;
    }
  }
  // Guards against a missing or nearly empty set of recordings, with which the loops would prove
  // nothing.
  EXPECT_GT(lines, 20u);
}

TEST(LineText, ComparesAndCopiesAsItsDecodedText) {
  struct Case {
    std::string body;  // between a string's quotes
    std::string text;  // what it decodes to
  };
  // Two literals are split before "f", since f is a hex digit and would otherwise become part of
  // the escape \xa9.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {R"(a\nb\\c\"d\/e\u00e9f)", "a\nb\\c\"d/e\xc3\xa9" "f"},
      {R"(\ud83d\ude00\u2028x)", "\xf0\x9f\x98\x80\xe2\x80\xa8x"},
      {R"(\n)", "\n"},
  };
  for (const auto& c : cases) {
    // The second argument is the length after decoding, not that of the body: for the body \n it
    // is 1, although the body has two characters.
    const LineText text(c.body, c.text.size());
    EXPECT_EQ(text.str(), c.text) << c.body;
    // Runs one step beyond the end on purpose. Asking str() for a start past the text must give an
    // empty text, where std::string::substr would throw; that is why the expected value needs its
    // own range check.
    for (std::size_t from = 0; from <= c.text.size() + 1; ++from) {
      const std::string rest = from <= c.text.size() ? c.text.substr(from) : "";
      EXPECT_EQ(text.str(from), rest) << c.body << " from " << from;
      std::string other = c.text.substr(0, std::min(from, c.text.size()));
      // Prefix lengths are counted in decoded bytes, not in characters of the body or whole code
      // points, so a prefix may end inside a multi-byte character such as c3 a9.
      EXPECT_EQ(text.common_prefix(other), other.size()) << c.body << " against its start " << from;
      // A shorter text does not count: the whole decoded text has to be at the start of the other
      // one, which among these prefixes holds only at full length.
      EXPECT_EQ(text.is_prefix_of(other), other.size() == c.text.size()) << c.body;
      if (from < c.text.size()) {
        // Flipping the lowest bit gives a byte that surely differs from the real one, so the
        // common prefix must stop at exactly `from`. For the text "\n" and a start of 0, 0a turns
        // into 0b and the prefix is 0.
        other += static_cast<char>(c.text[from] ^ 1);
        EXPECT_EQ(text.common_prefix(other), from) << c.body << " differing at " << from;
        EXPECT_FALSE(text.is_prefix_of(other)) << c.body;
      }
    }
    EXPECT_TRUE(text.is_prefix_of(c.text + "more")) << c.body;
    // Equality goes by the decoded text: a body with escapes equals a LineText made from the plain
    // text, though their stored bytes differ.
    EXPECT_EQ(text, LineText(c.text)) << c.body;
  }
}

// The session id is random; everything else is fixed to the byte.
std::string with_fixed_session(std::string message) {
  // The pattern accepts only a lower-case UUID of version 4, with 4 and one of 8, 9, a or b in the
  // fixed places. An id of another form is not masked, so the comparison fails and the form is
  // tested as well.
  static const std::regex uuid(R"("session_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  return std::regex_replace(message, uuid, "\"session_id\":\"U\"");
}

TEST(StreamJsonInput, ImageBlocksThenPromptWithSortedKeys) {
  // None of this data starts like a PNG or a JPEG, so the label follows from the URL: jpg becomes
  // image/jpeg, and webp falls back to image/png. An entry without a comma is taken whole as the
  // data and gets the same fallback.
  const std::vector<std::string> images = {"data:image/jpg;base64,QUJD", "data:image/webp;base64,WFla", "NOCOMMA"};
  const std::string message = build_stream_json_input_from_base64(images, "Look \"here\"\n");
  EXPECT_EQ(with_fixed_session(message),
            R"({"message":{"content":[)"
            R"({"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"WFla","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"NOCOMMA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"text":"Look \"here\"\n","type":"text"}],"role":"user"},"session_id":"U","type":"user"})");
}

// Each image is labelled by its bytes, whatever the caller took it for: a screen without
// interactive elements stays the PNG it came as among the JPEGs, and a data URL may say JPEG
// of a PNG. The model's service refuses an image whose label is not its format.
TEST(StreamJsonInput, EachImageIsLabelledByItsBytes) {
  // The lengths 16 and 10 are given because both texts contain NUL bytes, at which a string made
  // from the bare literal would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  const std::string head = stream_json_jpeg_images_head({jpeg, png});
  // The head is the content array's opening and its blocks, each followed by a comma.
  const std::string blocks = head.substr(head.find('['));
  // The head ends with a comma after its last block. Dropping that comma and adding the closing
  // bracket turns it into an array that can be parsed alone.
  const auto parsed = json::parse(blocks.substr(0, blocks.size() - 1) + "]");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(parsed[1]["source"]["media_type"], "image/png");

  // The labels are swapped on purpose, so that trusting the URL would give the opposite of both
  // expected types.
  const std::vector<std::string> urls = {"data:image/jpeg;base64," + core::base64_encode(png),
                                         "data:image/png;base64," + core::base64_encode(jpeg)};
  const auto message = json::parse(build_stream_json_input_from_base64(urls, "p"));
  EXPECT_EQ(message["message"]["content"][0]["source"]["media_type"], "image/png");
  EXPECT_EQ(message["message"]["content"][1]["source"]["media_type"], "image/jpeg");
}

TEST(StreamJsonInput, NoImagesAndAFreshSessionEachTime) {
  const std::string a = build_stream_json_input_from_base64({}, "p");
  const std::string b = build_stream_json_input_from_base64({}, "p");
  EXPECT_EQ(with_fixed_session(a),
            R"({"message":{"content":[{"text":"p","type":"text"}],"role":"user"},"session_id":"U","type":"user"})");
  // Taken with the next line this shows that the two messages differ, and that they differ in
  // nothing but the session id.
  EXPECT_NE(a, b);
  EXPECT_EQ(with_fixed_session(a), with_fixed_session(b));
}

// The passes of one analysis build the images' head once: head then rest is the message as
// one dump of it gives, and the head from JPEG bytes is the head from their data URLs.
TEST(StreamJsonInput, HeadThenRestIsTheWholeMessage) {
  // Only the first entry begins like a JPEG; the second is 1000 bytes of 7f and the third is
  // empty. All three are expected as image/jpeg, so bytes that name no format keep the label that
  // the caller implies.
  const std::vector<std::string> jpegs = {"\xff\xd8\xff\xe0 first", std::string(1000, '\x7f'), ""};
  std::vector<std::string> urls;
  json blocks = json::array();
  for (const auto& bytes : jpegs) {
    urls.push_back("data:image/jpeg;base64," + core::base64_encode(bytes));
    blocks.push_back({{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", core::base64_encode(bytes)}}}});
  }
  EXPECT_EQ(stream_json_jpeg_images_head(jpegs), stream_json_images_head(urls));
  // Without images the two heads must agree as well, since the last loop below uses the one from
  // URLs for that case.
  EXPECT_EQ(stream_json_jpeg_images_head({}), stream_json_images_head({}));
  // The array keeps the NUL in the middle of the text. sizeof counts it and the closing NUL, so
  // subtracting 1 drops only the latter.
  static constexpr char kOdd[] = "Quote \" and NUL \0 and \u00e9t\u00e9\n";
  const std::string prompts[] = {"p", std::string(kOdd, sizeof kOdd - 1), ""};
  for (const bool with_images : {true, false}) {
    for (const std::string& prompt : prompts) {
      // Takes a copy of the blocks for each prompt, because the content is extended and then moved
      // away below, while the next prompt needs the blocks as they were.
      json content = with_images ? blocks : json::array();
      content.push_back({{"type", "text"}, {"text", prompt}});
      const std::string whole = core::dump(stream_json_user_message(std::move(content)));
      const std::string head = with_images ? stream_json_jpeg_images_head(jpegs) : stream_json_images_head({});
      // Both sides get a session id of their own, so both are masked. What is left must match byte
      // for byte, including the comma between the last image and the prompt, or its absence when
      // there is no image.
      EXPECT_EQ(with_fixed_session(head + stream_json_prompt_rest(prompt)), with_fixed_session(whole)) << prompt;
    }
  }
}

}  // namespace
}  // namespace ondrel::cli::claude
