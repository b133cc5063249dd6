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

}  // namespace
}  // namespace ondrel::core
