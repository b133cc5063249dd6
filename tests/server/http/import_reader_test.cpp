// The import's one-pass reading of its body: the facts it takes from the document match what
// parsing the whole document gives, duplicates included, and the screenshot offsets lead to
// the screenshot texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"
#include "server/http/import_reader.h"
#include "server/http/record_reader.h"

namespace ondrel::server {
namespace {

// A body with the facts expected of it. An empty file_key or page_name means that the key is
// missing or its value is not a text.
struct ShapeCase {
  std::string name;
  std::string body;
  bool has_frames;
  std::size_t frame_count;
  std::optional<std::string> file_key;
  std::optional<std::string> page_name;
};

TEST(ImportReader, ReadsTheShapeAsTheParsedDocumentHasIt) {
  const std::vector<ShapeCase> cases = {
      {"plain", R"({"frames":[{"id":"a","imageData":"x"}],"figma":{"fileKey":"K","pageName":"P"}})", true, 1, "K", "P"},
      // The last of repeated keys counts, as when the document is parsed.
      {"frames repeated", R"({"frames":[1,2,3],"frames":{}})", false, 0, std::nullopt, std::nullopt},
      {"frames repeated, last a list", R"({"frames":{},"frames":[{},{}]})", true, 2, std::nullopt, std::nullopt},
      {"figma repeated", R"({"figma":{"fileKey":"A"},"figma":{"pageName":"B"},"frames":[]})", true, 0, std::nullopt,
       "B"},
      {"figma key not a text", R"({"figma":{"fileKey":7,"pageName":"\u00e9"},"frames":[]})", true, 0, std::nullopt,
       "\xC3\xA9"},
      {"nested frames are not the document's", R"({"x":{"frames":[1]}})", false, 0, std::nullopt, std::nullopt},
      {"not an object", R"([{"frames":[]}])", false, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads a copy, because c.body is still needed to check that the text comes back byte for
    // byte; the image offsets count into that text.
    auto body = read_import_body(std::string(c.body));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->text, c.body);
    EXPECT_EQ(body->shape.has_frames, c.has_frames);
    EXPECT_EQ(body->shape.frame_count, c.frame_count);
    EXPECT_EQ(body->shape.figma_file_key, c.file_key);
    EXPECT_EQ(body->shape.figma_page_name, c.page_name);
  }
}

TEST(ImportReader, RefusesWhatTheBodyReaderRefusesWithTheSameText) {
  // An empty text, an unclosed object, a trailing comma, text after the end, half a surrogate
  // pair, and 200 lists opened inside each other.
  for (const std::string& bad : std::vector<std::string>{"", "{", R"({"frames":[1,]})", R"({"a":1} x)", R"({"frames":[{"id":"\ud800"}]})",
                                std::string(200, '[')}) {
    SCOPED_TRACE(bad);
    // The expected error is taken from the full parse, not written out here, so the two readers
    // are held to the same words whatever these are.
    auto expected = read_json_value(bad);
    ASSERT_FALSE(expected);
    // A named string, so it can be looked at after the call: std::move is only a cast, and a
    // reader that refuses must not have taken the text.
    std::string text = bad;
    auto body = read_import_body(std::move(text));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), expected.error());
    // Left as it was for the caller.
    EXPECT_EQ(text, bad);
  }
}

TEST(ImportReader, ImageOffsetsLeadToTheLastImageOfEachFrame) {
  // Raw literals, so the backslashes reach the reader as JSON escapes. The two pieces join into
  // one document of four frames.
  const std::string doc =
      R"({"frames":[{"imageData":"first","id":"a","imageData":"da\"ta\n"},{"id":"b","imageData":5},)"
      R"({"id":"c","imageData":"\u00e9t\u00e9"},{"id":"d","imageData":"\ud83d\ude00\/"}]})";
  auto body = read_import_body(std::string(doc));
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->shape.frames.size(), 4u);
  // The second imageData counts. It decodes to da"ta and a newline, 6 bytes, while its escaped
  // form has 8 characters and the earlier "first" would give 5.
  EXPECT_EQ(body->shape.frames[0].image_bytes, 6u);
  EXPECT_FALSE(body->shape.frames[1].image_is_text);
  EXPECT_EQ(body->shape.frames[2].image_bytes, 5u);  // bytes of UTF-8, not escapes
  EXPECT_EQ(body->shape.frames[3].image_bytes, 5u);  // a surrogate pair is one character of 4

  // Takes the body over by move, so the checks on its shape have to come before this.
  const jobs::ImportedProject project = to_project(std::move(*body));
  EXPECT_EQ(project.text, doc);
  // One entry for each frame, in the same order. Frame b, whose imageData is a number, keeps its
  // place with an empty offset, so a frame's index also finds its offset.
  ASSERT_EQ(project.image_offsets.size(), 4u);
  EXPECT_FALSE(project.image_offsets[1]);
  const std::vector<std::pair<std::size_t, std::string>> images = {{0, "da\"ta\n"}, {2, "\xC3\xA9t\xC3\xA9"}, {3, "\xF0\x9F\x98\x80/"}};
  for (const auto& [index, image] : images) {
    ASSERT_TRUE(project.image_offsets[index]);
    // The offset counts in the escaped document text, whereas image_bytes counts decoded bytes.
    // Reading a JSON string from there must give the decoded image.
    core::JsonReader reader(project.text, *project.image_offsets[index]);
    EXPECT_EQ(reader.parse_string(), image);
  }
}

// The shape as the parsed document gives it, and the facts the one pass read of it, side by side.
void expect_shape_of_parsed_document(const std::string& text) {
  const auto parsed = read_json_value(text);
  auto body = read_import_body(std::string(text));
  // When the parse refuses the document there is no shape to compare: the one pass must refuse it
  // with the same error.
  if (!parsed) {
    ASSERT_FALSE(body) << "read, yet the parse refused: " << parsed.error();
    EXPECT_EQ(body.error(), parsed.error());
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller's loop goes on with its next document.
  ASSERT_TRUE(body) << body.error();
  const json& doc = *parsed;
  // Null when the document is no object, has no frames, or has frames that are not a list;
  // has_frames false and a count of 0 are expected then. contains comes first because reading a
  // missing key of a const json is undefined.
  const json* frames = doc.is_object() && doc.contains("frames") && doc["frames"].is_array() ? &doc["frames"] : nullptr;
  EXPECT_EQ(body->shape.has_frames, frames != nullptr);
  EXPECT_EQ(body->shape.frame_count, frames ? frames->size() : 0u);
  // Ends at once without frames, and otherwise at the shorter of the two lists, so neither index
  // runs past its end.
  for (std::size_t i = 0; frames && i < frames->size() && i < body->shape.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const json& frame = (*frames)[i];
    const ImportedFrame& read = body->shape.frames[i];
    // An element of frames need not be an object: for 5, "s" or [] both flags are expected to be
    // false.
    const bool id_is_text = frame.is_object() && frame.contains("id") && frame["id"].is_string();
    const bool image_is_text = frame.is_object() && frame.contains("imageData") && frame["imageData"].is_string();
    EXPECT_EQ(read.id_is_text, id_is_text);
    // An ASSERT, since the size and offset below mean something only when both sides see a text.
    ASSERT_EQ(read.image_is_text, image_is_text);
    if (!image_is_text) continue;
    const std::string& image = frame["imageData"].get_ref<const std::string&>();
    EXPECT_EQ(read.image_bytes, image.size());
    core::JsonReader at_offset(body->text, read.image_offset);
    EXPECT_EQ(at_offset.parse_string(), image);
  }
  const json* figma = doc.is_object() && doc.contains("figma") && doc["figma"].is_object() ? &doc["figma"] : nullptr;
  // Gives nothing for a missing figma, a figma that is no object, a missing key, or a value that
  // is not a text.
  const auto figma_text = [&](const char* key) -> std::optional<std::string> {
    if (!figma || !figma->contains(key) || !(*figma)[key].is_string()) return std::nullopt;
    return (*figma)[key].get<std::string>();
  };
  EXPECT_EQ(body->shape.figma_file_key, figma_text("fileKey"));
  // ShapeCase has no field for the page id, so this is where it gets checked.
  EXPECT_EQ(body->shape.figma_page_id, figma_text("pageId"));
  EXPECT_EQ(body->shape.figma_page_name, figma_text("pageName"));
}

// Layer trees and screenshot texts of every awkward kind, read in one pass, give what parsing
// the document gives: the same facts, or the same error at the same place.
TEST(ImportReader, AwkwardDocumentsReadAsTheirParse) {
  // Values the one pass has no fact to take from, yet must judge as the parse does. Among the
  // numbers, -9223372036854775809 is one below the smallest signed 64-bit integer and 1e-400 is
  // too small for a double. The 140 nested lists are balanced, so only their depth can be refused.
  const std::vector<std::string> layers = {
      R"([])",
      R"([{"id":"1:2","name":"A\u2028B\"C","bounds":{"x":1.0,"y":1e5,"w":-0,"h":1e-400}}])",
      R"([{"big":123456789012345678901234567890,"neg":-9223372036854775809,"e":1E+2,"f":0.5e-3}])",
      "[ {\"k\" :\t[ true ,false, null ] ,\r\n \"k\": {\"\\ud83d\\ude00\":\"\\u00e9\"} } ]",
      "[{\"raw\":\"\xE2\x80\xA8 \xF0\x9F\x98\x80\"}]",
      R"([[[[[[[[[[1]]]]]]]]]])",
      // Refused, each where the parse refuses it.
      R"([{"key\ud800":1}])",
      R"([{"a":01}])",
      R"([{"a":1,}])",
      R"([{"a" 1}])",
      R"([{1:1}])",
      R"([{"a":[1 2]}])",
      R"([{"a":"\x"}])",
      R"([{"a":tru}])",
      std::string("[{\"a\":\"") + '\x01' + "\"}]",
      "[{\"bad utf-8\xC3\":1}]",
      std::string(140, '[') + std::string(140, ']'),
      R"([{"a":{"b":)",
  };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> images;
  // Lengths at and beside multiples of 16 and 64, where a reader working in blocks passes from
  // whole blocks to a remainder.
  for (std::size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    std::string plain;
    // 7 and 64 share no factor, so all 64 letters appear before the pattern repeats: index 0 gives
    // A, 1 gives H, 9 gives the slash.
    for (std::size_t i = 0; i < length; ++i) plain.push_back(letters[(i * 7) % letters.size()]);
    images.push_back('"' + plain + '"');
    // A byte that stops the fast measure at each place of a block of 64, and at the end.
    for (std::size_t at : {std::size_t{0}, length / 2, length}) {
      if (at > length) continue;
      // The first six are valid in a JSON string: three escapes, two raw UTF-8 characters and an
      // escaped quote. The last four are not: an unknown escape, a raw tab, a byte that is never
      // UTF-8, and half a surrogate pair.
      for (const std::string& stop : {std::string("\\n"), std::string("\\u2028"), std::string("\\ud83d\\ude00"),
                                      std::string("\xE2\x80\xA8"), std::string("\xF0\x9F\x98\x80"),
                                      std::string("\\\""), std::string("\\q"), std::string("\t"),
                                      std::string("\xFF"), std::string("\\ud800")}) {
        // For length 64 the stop comes after 0, 32 or 64 letters, with the remaining letters
        // behind it.
        images.push_back('"' + plain.substr(0, at) + stop + plain.substr(at) + '"');
      }
    }
    images.push_back('"' + plain);  // no closing quote: the text ends inside it
  }
  std::vector<std::string> docs;
  // Each tree goes inside a frame, inside figma and at the top level, as values may be skipped by
  // different code in each place. The text before it differs too, and with it the place of an
  // error.
  for (const std::string& tree : layers) {
    docs.push_back(R"({"frames":[{"id":"1:0","layers":)" + tree + R"(,"imageData":"x"}]})");
    docs.push_back(R"({"figma":{"fileKey":"K","extra":)" + tree + R"(},"frames":[]})");
    docs.push_back(R"({"meta":)" + tree + R"(,"frames":[{"id":"a","imageData":"b"}]})");
  }
  for (const std::string& image : images) {
    docs.push_back(R"({"frames":[{"id":"a","imageData":)" + image + R"(}]})");
    // The image stands before the id in one frame and repeats an earlier "z" in the next, where
    // the last one counts. An image without a closing quote is closed here by the quote that opens
    // "id", so the error comes at the letters after it.
    docs.push_back(R"({"frames":[{"imageData":)" + image + R"(,"id":7},{"imageData":"z","imageData":)" + image +
                   R"(,"id":"b"}]})");
  }
  // Keys out of order, repeated, white space everywhere, values of the wrong kind.
  docs.push_back(" \r\n\t{ \"figma\" : { \"pageId\" : \"p\" } , \"frames\" : [ { \"imageData\" : \"i\" , \"id\" : \"d\" } ] } \n");
  // The second list replaces the first whole: 5 frames are expected, and the first has neither a
  // text id nor a text image, whatever the earlier list held.
  docs.push_back(R"({"frames":[{"id":"a","imageData":"x"}],"frames":[{"id":1,"imageData":null},5,"s",[],{}]})");
  // Both keys have the wrong kind of value, so the id inside frames must not count as a frame's.
  docs.push_back(R"({"figma":[],"frames":{"0":{"id":"a"}}})");
  // The last fileKey is a number, so no file key is expected, not the earlier "a".
  docs.push_back(R"({"figma":{"fileKey":"a","fileKey":1e5,"pageName":"\u2028"},"frames":[]})");
  // The whole document is a text that equals a key's name; it must not be taken for the key.
  docs.push_back(R"("frames")");
  docs.push_back(R"(-0)");
  docs.push_back(R"(1e-400)");
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    expect_shape_of_parsed_document(doc);
  }
}

}  // namespace
}  // namespace ondrel::server
