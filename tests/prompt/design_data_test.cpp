#include "prompt/design_data.h"

#include <gtest/gtest.h>

namespace ondrel::prompt {
namespace {

TEST(DesignData, AbsentNullAndMistypedKeysTakeDefaults) {
  const json node = json::parse(R"({"u": 3, "i": -2, "f": 1.5, "b": true, "f0": false, "s": "text",
      "n": null, "l": [1], "o": {"x": 1}, "t": "true", "one": 1})");
  struct Case {
    const char* key;
    double number;
    bool truth;
    bool text, list, object;
  } cases[] = {
      {"u", 3, false, false, false, false},   {"i", -2, false, false, false, false},
      {"f", 1.5, false, false, false, false}, {"b", 7, true, false, false, false},
      {"f0", 7, false, false, false, false},  {"s", 7, false, true, false, false},
      {"n", 7, false, false, false, false},   {"l", 7, false, false, true, false},
      {"o", 7, false, false, false, true},    {"t", 7, false, true, false, false},
      {"one", 1, false, false, false, false}, {"missing", 7, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(number_or(node, c.key, 7), c.number);
    EXPECT_EQ(is_true(node, c.key), c.truth);
    EXPECT_EQ(text_member(node, c.key) != nullptr, c.text);
    EXPECT_EQ(list_member(node, c.key) != nullptr, c.list);
    EXPECT_EQ(object_member(node, c.key) != nullptr, c.object);
  }
  EXPECT_EQ(member(node, "n"), nullptr);
  EXPECT_EQ(text_or(node, "s", "d"), "text");
  EXPECT_EQ(text_or(node, "u", "d"), "d");
  for (const json& other : {json(), json(5), json("s"), json::array({1})}) {
    EXPECT_EQ(member(other, "s"), nullptr);
    EXPECT_EQ(number_or(other, "u", 4), 4);
  }
}

TEST(DesignData, BoundsOrigin) {
  const json nodes = json::parse(R"([{"bounds": {"x": 10, "y": 2.5}}, {"bounds": {"x": "1"}},
      {"bounds": [1, 2]}, {}, 7, {"bounds": {"x": 18446744073709551615, "y": -9007199254740993}}])");
  EXPECT_EQ(bounds_origin(nodes[0]).x, 10);
  EXPECT_EQ(bounds_origin(nodes[0]).y, 2.5);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(bounds_origin(nodes[i]).x, 0) << i;
    EXPECT_EQ(bounds_origin(nodes[i]).y, 0) << i;
  }
  EXPECT_EQ(bounds_origin(nodes[5]).x, 18446744073709551615.0);
  EXPECT_EQ(bounds_origin(nodes[5]).y, -9007199254740992.0);
}

}  // namespace
}  // namespace ondrel::prompt
