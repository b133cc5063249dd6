#include "core/json.h"

#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

TEST(Json, DumpReplacesInvalidUtf8AndSortsKeys) {
  json v = {{"b", 1}, {"a", std::string("x\xFFy")}};
  EXPECT_EQ(dump(v), "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
  EXPECT_EQ(dump(json::object(), 2), "{}");
}

TEST(Json, ParseLimitsNesting) {
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  auto deep = parse_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  // Far deeper input neither crashes nor recurses.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
}

TEST(Json, ParseErrorCarriesPosition) {
  auto r = parse_json("{\n  \"a\": 1 x}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(" at line 2 column "), std::string::npos) << r.error();
}

TEST(Json, UniqueKeysRefusesARepeatAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr},
      {R"({"a":1,"a":1})", "repeated key `a`"},
      {R"({"x":{"k":null,"k":2}})", "repeated key `k`"},
      {R"([{"e":1},{"e":2,"\u0065":3}])", "repeated key `e`"},  // equal after unescaping
  };
  for (const auto& c : cases) {
    auto r = parse_json_unique_keys(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The plain parser keeps the last value, as before.
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2);
  EXPECT_FALSE(parse_json_unique_keys("{\"a\":").has_value());
}

}  // namespace
}  // namespace ondrel::core
