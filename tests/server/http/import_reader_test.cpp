// The import's one-pass reading of its body: the facts it takes from the document match what
// parsing the whole document gives, duplicates included, and the screenshot offsets lead to
// the screenshot texts.

#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"
#include "server/http/import_reader.h"
#include "server/http/record_reader.h"

namespace ondrel::server {
namespace {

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
  for (const std::string& bad : std::vector<std::string>{"", "{", R"({"frames":[1,]})", R"({"a":1} x)", R"({"frames":[{"id":"\ud800"}]})",
                                std::string(200, '[')}) {
    SCOPED_TRACE(bad);
    auto expected = read_json_value(bad);
    ASSERT_FALSE(expected);
    std::string text = bad;
    auto body = read_import_body(std::move(text));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), expected.error());
    // Left as it was for the caller.
    EXPECT_EQ(text, bad);
  }
}

TEST(ImportReader, ImageOffsetsLeadToTheLastImageOfEachFrame) {
  const std::string doc =
      R"({"frames":[{"imageData":"first","id":"a","imageData":"da\"ta\n"},{"id":"b","imageData":5},)"
      R"({"id":"c","imageData":"\u00e9t\u00e9"},{"id":"d","imageData":"\ud83d\ude00\/"}]})";
  auto body = read_import_body(std::string(doc));
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->shape.frames.size(), 4u);
  EXPECT_EQ(body->shape.frames[0].image_bytes, 6u);
  EXPECT_FALSE(body->shape.frames[1].image_is_text);
  EXPECT_EQ(body->shape.frames[2].image_bytes, 5u);  // bytes of UTF-8, not escapes
  EXPECT_EQ(body->shape.frames[3].image_bytes, 5u);  // a surrogate pair is one character of 4

  const jobs::ImportedProject project = to_project(std::move(*body));
  EXPECT_EQ(project.text, doc);
  ASSERT_EQ(project.image_offsets.size(), 4u);
  EXPECT_FALSE(project.image_offsets[1]);
  const std::vector<std::pair<std::size_t, std::string>> images = {{0, "da\"ta\n"}, {2, "\xC3\xA9t\xC3\xA9"}, {3, "\xF0\x9F\x98\x80/"}};
  for (const auto& [index, image] : images) {
    ASSERT_TRUE(project.image_offsets[index]);
    core::JsonReader reader(project.text, *project.image_offsets[index]);
    EXPECT_EQ(reader.parse_string(), image);
  }
}

}  // namespace
}  // namespace ondrel::server
