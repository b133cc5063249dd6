#include "cli/claude/stream_json.h"

#include <regex>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/adapter_test.h"

namespace ondrel::cli::claude {
namespace {

TEST(ParseClaudeJsonOutput, OneValueJsonLinesOrRawText) {
  const std::string raw_object = R"({"result": 42, "session_id": "s"})";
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
      EXPECT_EQ(c.expected, (CLIResult{c.text, std::nullopt, std::nullopt})) << c.name;
    }
  }
}

// Where a failed run gives its reason on standard output: today's releases print their
// result line with "is_error" and nothing on standard error.
TEST(ClaudeFailureReason, FromTheLastResultLine) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  const std::string document =
      json{{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", not_logged_in},
           {"session_id", "a9f1"}, {"api_error", "no_credential"}}
          .dump();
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

// The session id is random; everything else is fixed to the byte.
std::string with_fixed_session(std::string message) {
  static const std::regex uuid(R"("session_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  return std::regex_replace(message, uuid, "\"session_id\":\"U\"");
}

TEST(StreamJsonInput, ImageBlocksThenPromptWithSortedKeys) {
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
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  const std::string head = stream_json_jpeg_images_head({jpeg, png});
  // The head is the content array's opening and its blocks, each followed by a comma.
  const std::string blocks = head.substr(head.find('['));
  const auto parsed = json::parse(blocks.substr(0, blocks.size() - 1) + "]");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(parsed[1]["source"]["media_type"], "image/png");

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
  EXPECT_NE(a, b);
  EXPECT_EQ(with_fixed_session(a), with_fixed_session(b));
}

// The passes of one analysis build the images' head once: head then rest is the message as
// one dump of it gives, and the head from JPEG bytes is the head from their data URLs.
TEST(StreamJsonInput, HeadThenRestIsTheWholeMessage) {
  const std::vector<std::string> jpegs = {"\xff\xd8\xff\xe0 first", std::string(1000, '\x7f'), ""};
  std::vector<std::string> urls;
  json blocks = json::array();
  for (const auto& bytes : jpegs) {
    urls.push_back("data:image/jpeg;base64," + core::base64_encode(bytes));
    blocks.push_back({{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", core::base64_encode(bytes)}}}});
  }
  EXPECT_EQ(stream_json_jpeg_images_head(jpegs), stream_json_images_head(urls));
  EXPECT_EQ(stream_json_jpeg_images_head({}), stream_json_images_head({}));
  static constexpr char kOdd[] = "Quote \" and NUL \0 and \u00e9t\u00e9\n";
  const std::string prompts[] = {"p", std::string(kOdd, sizeof kOdd - 1), ""};
  for (const bool with_images : {true, false}) {
    for (const std::string& prompt : prompts) {
      json content = with_images ? blocks : json::array();
      content.push_back({{"type", "text"}, {"text", prompt}});
      const std::string whole = core::dump(stream_json_user_message(std::move(content)));
      const std::string head = with_images ? stream_json_jpeg_images_head(jpegs) : stream_json_images_head({});
      EXPECT_EQ(with_fixed_session(head + stream_json_prompt_rest(prompt)), with_fixed_session(whole)) << prompt;
    }
  }
}

}  // namespace
}  // namespace ondrel::cli::claude
