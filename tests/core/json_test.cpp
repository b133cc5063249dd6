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

TEST(Json, NumberTooLargeForADoubleIsAParseErrorOfEveryHelper) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"1e999", "number out of range at line 1 column 5"},
      {R"({"active_cli":"claude","x":1e999})", "number out of range at line 1 column 32"},
      {"[1,\n -2.5E+400]", "number out of range at line 2 column 10"},
      {R"({"a":{"b":[0, 1e309]}})", "number out of range at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = parse_json(c.text);
    auto ordered = parse_ordered_json(c.text);
    auto unique = parse_json_unique_keys(c.text);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(ordered.has_value());
    ASSERT_FALSE(unique.has_value());
    EXPECT_EQ(plain.error(), c.error);
    EXPECT_EQ(ordered.error(), c.error);
    EXPECT_EQ(unique.error(), c.error);
  }
  // The largest double and a number too small for one still parse (the latter as zero).
  EXPECT_EQ(*parse_json("[1.7976931348623157e308, 1e-999]"), json::parse("[1.7976931348623157e308, 0.0]"));
}

TEST(Json, ParsedValuesKeepTheirShapeAndOrder) {
  const std::string text = R"({"z":[1,{"y":null,"x":[true,"s"]}],"a":-3,"m":{"k":2.5,"b":[]}})";
  EXPECT_EQ(*parse_json(text), json::parse(text));
  EXPECT_EQ(*parse_json_unique_keys(text), json::parse(text));
  auto ordered = parse_ordered_json(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(dump(*ordered), text);
  EXPECT_EQ(*parse_json("  \"only\"\n"), json("only"));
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

TEST(Json, LineColumnCountsBytesBeforeTheOffsetOnItsLine) {
  const std::string_view text = "ab\n\xC3\xA9x\n";
  struct Case {
    std::size_t offset, line, column;
  } cases[] = {{0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {5, 2, 2}, {7, 3, 0}, {99, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(line_column(text, c.offset), std::make_pair(c.line, c.column));
  }
}

TEST(Json, LenientLookupsTreatMissingNullAndMistypedKeysAsAbsent) {
  const json node = json::parse(R"({"u": 3, "i": -2, "f": 1.5, "big": 18446744073709551615, "b": true,
      "f0": false, "s": "text", "n": null, "l": [1], "o": {"x": 1}, "t": "true", "one": 1})");
  struct Case {
    const char* key;
    std::optional<double> number;
    std::optional<std::uint64_t> whole;
    std::optional<bool> truth;
    bool text, list, object;
  } cases[] = {
      {"u", 3, 3, {}, false, false, false},
      {"i", -2, {}, {}, false, false, false},
      {"f", 1.5, {}, {}, false, false, false},
      {"big", 18446744073709551615.0, 18446744073709551615u, {}, false, false, false},
      {"b", {}, {}, true, false, false, false},
      {"f0", {}, {}, false, false, false, false},
      {"s", {}, {}, {}, true, false, false},
      {"n", {}, {}, {}, false, false, false},
      {"l", {}, {}, {}, false, true, false},
      {"o", {}, {}, {}, false, false, true},
      {"t", {}, {}, {}, true, false, false},
      {"one", 1, 1, {}, false, false, false},
      {"missing", {}, {}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(number_member(node, c.key), c.number);
    EXPECT_EQ(unsigned_member(node, c.key), c.whole);
    EXPECT_EQ(bool_member(node, c.key), c.truth);
    EXPECT_EQ(text_member(node, c.key) != nullptr, c.text);
    EXPECT_EQ(list_member(node, c.key) != nullptr, c.list);
    EXPECT_EQ(object_member(node, c.key) != nullptr, c.object);
    const bool present = std::string_view(c.key) != "n" && std::string_view(c.key) != "missing";
    EXPECT_EQ(member(node, c.key) != nullptr, present);
    EXPECT_EQ(number_or(node, c.key, 7), c.number.value_or(7));
    EXPECT_EQ(is_true(node, c.key), c.truth.value_or(false));
    EXPECT_EQ(text_or(node, c.key, "d"), c.text ? *text_member(node, c.key) : "d");
  }
  EXPECT_EQ(text_or(node, "s", "d"), "text");
  EXPECT_EQ(text_or(node, "t", "d"), "true");
  EXPECT_EQ(list_member(node, "l")->size(), 1u);
  for (const json& other : {json(), json(5), json("s"), json::array({1})}) {
    EXPECT_EQ(member(other, "s"), nullptr);
    EXPECT_EQ(text_member(other, "s"), nullptr);
    EXPECT_EQ(number_member(other, "u"), std::nullopt);
    EXPECT_EQ(number_or(other, "u", 4), 4);
    EXPECT_FALSE(is_true(other, "b"));
    EXPECT_EQ(text_or(other, "s", "d"), "d");
  }
}

}  // namespace
}  // namespace ondrel::core
