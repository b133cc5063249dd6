/*
 * Holds the JSON parser and writer to the behaviour of the nlohmann library, whose own parse and
 * dump serve as the reference. Hand-picked, random and damaged texts go through expect_as_library,
 * which demands the same value from both or a refusal from both. The dump tests compare output
 * byte for byte with the library's. For what the helpers add, such as the nesting limit, error
 * positions, repeated keys and lenient lookups, the expected results are written out. Random input
 * comes from generators with fixed seeds.
 */
#include "core/json.h"
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>


namespace ondrel::core {
namespace {

TEST(Json, DumpReplacesInvalidUtf8AndSortsKeys) {
  // The byte FF never occurs in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD. "b" is put
  // in first to show that the output follows key order, not insertion order.
  json v = {{"b", 1}, {"a", std::string("x\xFFy")}};
  EXPECT_EQ(dump(v), "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
  EXPECT_EQ(dump(json::object(), 2), "{}");
}

TEST(Json, ParseLimitsNesting) {
  // 128 open brackets are the deepest nesting accepted; the next case has one more and is refused.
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
    auto unique = parse_json_unique_keys(c.text);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(unique.has_value());
    EXPECT_EQ(plain.error(), c.error);
    EXPECT_EQ(unique.error(), c.error);
  }
  // The largest double and a number too small for one still parse (the latter as zero).
  EXPECT_EQ(*parse_json("[1.7976931348623157e308, 1e-999]"), json::parse("[1.7976931348623157e308, 0.0]"));
}

TEST(Json, AFileIsNotJsonWithAByteOrderMarkOrBytesAfterItsValue) {
  // The explicit lengths keep the zero bytes in the text; built from the bare literal, the string
  // would end before them and be valid JSON.
  const std::string cases[] = {"\xEF\xBB\xBF{}", std::string("{}\0x", 4), std::string("{}\0", 3),
                               "\xEF\xBB\xBF{\"a\":1}"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_json_unique_keys(text).has_value());
  }
  EXPECT_TRUE(parse_json_unique_keys(" {} \n").has_value());
}

TEST(Json, ParsedValuesKeepTheirShape) {
  const std::string text = R"({"z":[1,{"y":null,"x":[true,"s"]}],"a":-3,"m":{"k":2.5,"b":[]}})";
  EXPECT_EQ(*parse_json(text), json::parse(text));
  EXPECT_EQ(*parse_json_unique_keys(text), json::parse(text));
  EXPECT_EQ(*parse_json("  \"only\"\n"), json("only"));
}

// The same value and the same number types as the library's own parse; floats bit for bit.
template <typename J>
bool same_value(const J& a, const J& b) {
  // Types are compared first because the library's == calls the integer 1 and the float 1.0 equal.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    // Comparing bytes tells -0.0 from 0.0, which == on doubles does not.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array() || a.is_object()) {
    // Equal sizes let the loop below advance both iterators while testing only one against its
    // end.
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same_value(*i, *j)) return false;
    }
    return true;
  }
  // Reached by strings, booleans, null and integers, for which == is exact once the types agree.
  return a == b;
}

// Checks `text` against the library: the same value when it parses, an error when it does not.
void expect_as_library(const std::string& text) {
  // Stays empty when the library throws, which stands for "this text must be refused".
  std::optional<json> expected;
  try {
    expected = json::parse(text);
  } catch (const json::exception&) {
  }
  auto got = parse_json(text);
  if (!expected) {
    EXPECT_FALSE(got.has_value()) << "accepted: " << text;
    return;
  }
  // A failure returns from this helper only, so the calling loop goes on to its next text.
  ASSERT_TRUE(got.has_value()) << got.error() << " for: " << text;
  EXPECT_TRUE(same_value(*got, *expected)) << dump(*got) << " for: " << text;
}

TEST(Json, ParsesEveryTextAsTheLibraryDoes) {
  const char* const cases[] = {
      // Numbers at and beyond the edges of their types.
      "0", "-0", "-0.0", "1.5e3", "1E+2", "2e-3", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1e-400", "4.9e-324", "2.2250738585072014e-308",
      "0.1000000000000000055511151231257827", "123456789012345678901234567890",
      "01", "1.", ".5", "+1", "-", "1e", "1e+", "--1", "1.2.3", "0x10", "NaN", "Infinity",
      // Strings: escapes, surrogates, control characters, UTF-8 well-formed or not.
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u00e9\u20AC")", R"("\ud83d\ude00")", R"("\uD83D")",
      R"("\uDE00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\x")", "\"tab\there\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"", "\"\x80\"", "\"\xF8\x88\x80\x80\x80\"", "\"unterminated",
      // Structure, literals and white space.
      "  {\"a\" : [ 1 , 2 ] }\r\n", "{\"a\":1,\"a\":{\"b\":2}}", "{\"b\":1,\"a\":2,\"b\":[3]}", "[]", "{}", "[[]]",
      "[1,]", "{\"a\":1,}", "{,}", "[1 2]", "{\"a\" 1}", "{1:2}", "true", "tru", "nulll", "false x", "",
      "   ", "[\"a\"", "\xEF\xBB\xBF[1]", "[1]\xEF\xBB\xBF", "\f[1]", "[1]\x00",
  };
  for (const char* text : cases) expect_as_library(text);
  // Long strings, read many bytes at a time: what ends a run at each offset of its first blocks.
  const std::string stops[] = {"\"", "\\n", "\t", "\x01", "\xC3\xA9", "\xC3", "\xFF", "\\u00e9", "\\ud800", "\\q"};
  // The stop moves through the string while the filler keeps its total of 40: at 3 it follows
  // three a's and precedes 37 b's.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const auto& stop : stops) {
      const std::string head(at, 'a');
      expect_as_library("[\"" + head + stop + std::string(40 - at, 'b') + "\"]");
      // The same run as an object key, where the closing quote comes directly after the stop.
      expect_as_library("{\"" + head + stop + "\":\"" + head + "\"}");
    }
  }
  // A length is given because a const char* from the table above would be cut at the zero byte.
  expect_as_library(std::string("[1]\0", 4));
  expect_as_library(std::string("\"a\0b\"", 5));
}

// The reader's own errors in long strings name the byte where reading stopped, wherever in
// its blocks that falls.
TEST(JsonReader, LongStringErrorsNameTheirByte) {
  // Gives the failure's message, or an empty string when the whole text was read.
  const auto error_of = [](const std::string& text) -> std::string {
    try {
      JsonReader reader(text);
      (void)reader.parse_value();
      // parse_value stops after the first value; it takes finish() to notice bytes left behind it,
      // as in the "trailing characters" case below.
      reader.finish();
    } catch (const JsonReader::Failure& failure) {
      return failure.message;
    }
    return "";
  };
  const auto at_column = [](std::string_view message, std::size_t column) {
    return std::string(message) + " at line 1 column " + std::to_string(column);
  };
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string head = "\"" + std::string(at, 'a');
    const std::string tail = std::string(40, 'b') + "\"";
    // The opening quote is column 1 and the a's take the next `at` columns, so the control
    // character stands at column at + 2.
    EXPECT_EQ(error_of(head + "\x01" + tail), at_column("control character (\\u0000-\\u001F) found while parsing a string", at + 2));
    // Bad UTF-8 is reported at the closing quote, not at the bad byte. With `at` 0 the byte FF is
    // column 2, the 40 b's reach column 42 and the quote is column 43.
    EXPECT_EQ(error_of(head + "\xFF" + tail), at_column("invalid unicode code point", at + 43));
    // The two-byte character counts as two columns: with `at` 0 it takes 2 and 3, the b's end at
    // 43, the quote is 44 and the extra x is 45.
    EXPECT_EQ(error_of(head + "\xC3\xA9" + tail + "x"), at_column("trailing characters", at + 45));
    // At the end of input the column is that of the last byte there is: the quote and the a's make
    // at + 1.
    EXPECT_EQ(error_of(head), at_column("EOF while parsing a string", at + 1));
    // Named at the letter after the backslash, one column beyond the control character's case.
    EXPECT_EQ(error_of(head + "\\q" + tail), at_column("invalid escape", at + 3));
    EXPECT_EQ(error_of(head + tail), "");
  }
}

// A random document of every kind of value, written with random spacing and escapes.
std::string random_document(std::mt19937& rng, int depth) {
  // Yields 0 to n - 1, so every n below has to match the length of the table it indexes.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto space = [&] {
    static const char* const spaces[] = {"", "", " ", "\n", "\t ", "\r\n"};
    return std::string(spaces[pick(6)]);
  };
  // Below depth 4 only cases 0 to 3 can come up, which hold no nested values; that bounds the
  // recursion to five containers inside each other, at depths 0 to 4.
  switch (depth > 4 ? pick(4) : pick(7)) {
    case 0: {
      static const char* const numbers[] = {"0", "-1", "42", "3.25", "-0.5e-7", "6.02E23", "18446744073709551615",
                                            "-9223372036854775808", "99999999999999999999", "1e308", "1e-320"};
      return numbers[pick(11)];
    }
    case 1: {
      static const char* const literals[] = {"true", "false", "null"};
      return literals[pick(3)];
    }
    case 2:
    case 3: {
      static const char* const pieces[] = {"a",      "Zz",     " ",       "\\\"",          "\\\\",         "\\/",
                                           "\\n",    "\\u00e9", "\\uD83D\\uDE00", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "\\u0000", "\\t",    "0123456789"};
      std::string s = "\"";
      for (int n = pick(6); n > 0; --n) s += pieces[pick(15)];
      return s + "\"";
    }
    case 4:
    case 5: {
      std::string s = "[" + space();
      // n counts down, so a comma follows each element but the last: with 3 elements, after n = 3
      // and n = 2 but not after n = 1.
      for (int n = pick(4); n > 0; --n) s += random_document(rng, depth + 1) + space() + (n > 1 ? "," + space() : "");
      return s + "]";
    }
    default: {
      std::string s = "{" + space();
      for (int n = pick(4); n > 0; --n) {
        static const char* const keys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"k\xC3\xA9y\"", "\"\""};
        s += std::string(keys[pick(5)]) + space() + ":" + space() + random_document(rng, depth + 1) + space() +
             (n > 1 ? "," + space() : "");
      }
      return s + "}";
    }
  }
}

TEST(Json, ParsesRandomAndDamagedDocumentsAsTheLibraryDoes) {
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_document(rng, 0);
    expect_as_library(text);
    // The same text damaged: a byte changed, one cut off, or the text cut short.
    if (text.empty()) continue;
    std::string damaged = text;
    // An empty text was skipped above because the remainder by zero is undefined.
    const std::size_t at = rng() % damaged.size();
    switch (rng() % 3) {
      // The 18 choices are the literal's 17 bytes and its terminating zero, so a byte may also
      // turn into NUL.
      case 0: damaged[at] = "\"\\{}[],:-.e0u\x80\xFF \x01"[rng() % 18]; break;
      case 1: damaged.erase(at, 1); break;
      // `at` may be 0, which leaves an empty text; both parsers must refuse it.
      default: damaged.resize(at); break;
    }
    expect_as_library(damaged);
  }
}

TEST(Json, ParsesLongArraysAsTheLibraryDoes) {
  // Megabytes long, with strings holding escaped quotes and backslashes, brackets and commas,
  // and nested arrays and objects among the elements.
  const char* const pieces[] = {R"({"s":"a\"],[{\\","n":[1,{"x":[]}]})",
                                R"({"title":"Insight","severity":"low","description":"d,d]d"})",
                                R"("caf\u00e9 \ud83d\ude00 \\")", "[]", "{ }", "[1,[2,[3]]]", "true", "null", "-12", "\"\"",
                                " \"spaced\"\t"};
  std::mt19937 rng(4096);
  std::string list = "[";
  // Adds elements until the text passes 5 * 2^18 = 1310720 bytes. Every seventh separator carries
  // white space and a line break, so commas are not always directly between elements.
  for (int i = 0; list.size() < (5u << 18); ++i) {
    if (i > 0) list += i % 7 == 0 ? " ,\n " : ",";
    list += pieces[rng() % std::size(pieces)];
  }
  const std::string long_list = list + "]";
  expect_as_library(long_list);
  // The long array as a member with another key after it, then as the sole element of an outer
  // array with a space before the closing bracket.
  expect_as_library("{\"insights\":" + long_list + ",\"z\":[]}");
  expect_as_library("[" + long_list + " ]");
  // Damaged: a comma, a bracket, a quote or an escape lost or added, a trailing comma, the
  // text cut short.
  const std::size_t middle = long_list.size() / 2;
  const std::vector<std::string> damaged = {
      long_list.substr(0, long_list.size() - 1) + ",]",
      long_list.substr(0, long_list.size() - 1),
      long_list.substr(0, middle),
      long_list + "]",
      long_list.substr(0, middle) + "\"" + long_list.substr(middle),
      long_list.substr(0, middle) + "\\" + long_list.substr(middle),
      long_list.substr(0, middle) + "]" + long_list.substr(middle),
      long_list.substr(0, middle) + ",," + long_list.substr(middle),
      long_list.substr(0, middle) + "}" + long_list.substr(middle),
      long_list.substr(0, middle) + "\xFF" + long_list.substr(middle),
  };
  for (const std::string& text : damaged) expect_as_library(text);
  for (int round = 0; round < 4; ++round) {
    std::string text = long_list;
    const std::size_t at = rng() % text.size();
    if (round % 2 == 0) {
      text.erase(at, 1);
    } else {
      // Eight characters and a remainder by 8, so the terminating zero is never picked here.
      text[at] = "\"\\[]{},:"[rng() % 8];
    }
    expect_as_library(text);
  }
}

TEST(Json, LongStringsAreReadAndWrittenAsTheLibraryDoesWhereverTheirSpecialBytesFall) {
  // Plain bytes are taken sixteen, then eight at a time: a byte that ends a run lands at every
  // place in a block of either size and at the end of the text.
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\x01", "\x1f", "\x7f",
                                             "\xC3\xA9",    "\xF0\x9F\x98\x80", "\xC3", "\xFF", "\"", " \"x"};
  for (const std::string& special : specials) {
    // The upper bound is included: at 40 no b's follow, and the special bytes stand right before
    // the closing quote.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string inner = std::string(at, 'a') + special + std::string(40 - at, 'b');
      expect_as_library("\"" + inner + "\"");
      // The second string holds the text twice, so its special bytes also fall at offsets beyond
      // the first 40.
      expect_as_library("[\"" + inner + "\",\"" + inner + inner + "\"]");
      // The same bytes as a value's text, written out.
      const json value = json::array({inner, std::string(at, 'z') + special});
      // Here `inner` is plain content rather than JSON text, so a backslash in it has to be
      // escaped in turn. The library's arguments ask for compact output with non-ASCII characters
      // left as they are.
      ASSERT_EQ(dump(value), value.dump(-1, ' ', false, json::error_handler_t::replace)) << inner;
    }
  }
}

// The library's own dump, with the replacement of invalid UTF-8 that dump() promises.
template <typename J>
std::string library_dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

TEST(Json, DumpsEveryValueAsTheLibraryDoes) {
  std::mt19937 rng(1216);
  // Strings of raw bytes: control characters, quotes, well-formed and broken UTF-8.
  const char* const bytes[] = {"a", "\"", "\\", "\x01", "\x1f", "\x7f", "\b\f\n\r\t", "\xC3\xA9", "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                               "\xC0\xAF", "\x80\x80", std::string("\0", 1).c_str()};
  json strings = json::array();
  // The length keeps the zero byte and what follows it: 3 + 1 + 6 = 10 bytes.
  strings.push_back(std::string("nul\0inside", 10));
  for (int i = 0; i < 500; ++i) {
    std::string s;
    // Pieces that are broken alone can join into something valid: C3 followed by 80 80 gives one
    // whole character and one stray byte. Replacement therefore has to be judged on the finished
    // string.
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += bytes[rng() % 17];
    strings.push_back(s);
  }
  json numbers = json::parse(R"([0, -0, -0.0, 1.5, 1e300, -2.5e-8, 0.1, 100000000000000000000, 18446744073709551615,
                                 -9223372036854775808, 1e21, 123456789.125, 5e-324])");
  // JSON has no notation for NaN or infinity; the library writes both as null.
  numbers.push_back(std::numeric_limits<double>::quiet_NaN());
  numbers.push_back(std::numeric_limits<double>::infinity());
  // Keys go through the same escaping as values, so they too hold a broken byte, nothing at all
  // and a control character.
  json keyed = {{"b\xFF", strings}, {"", json::object()}, {"\x01", json::array()}, {"n", numbers}};
  // These eight fixed values take indices 0 to 7 and the random documents that follow take 8 to
  // 1007. The `8 + i % 1000` further down relies on that count and has to change with this list.
  std::vector<json> values{strings, numbers, keyed, json(), json(true), json("x"), json::object(), json::array()};
  for (int i = 0; i < 1000; ++i) values.push_back(json::parse(random_document(rng, 0)));
  // Long arrays: alone, beside another in an object, deep in short arrays, and inside another.
  json long_list = json::array();
  for (std::size_t i = 0; i < 9000; ++i) {
    long_list.push_back(i % 3 == 0 ? strings[i % strings.size()] : i % 3 == 1 ? numbers[i % numbers.size()] : values[8 + i % 1000]);
  }
  json holding_long = json::array();
  // The long array sits at index 4097 of 4100, so the outer array is long itself and still has two
  // elements to write after the inner one.
  for (int i = 0; i < 4100; ++i) holding_long.push_back(i == 4097 ? long_list : json(i));
  values.push_back(long_list);
  values.push_back({{"insights", long_list}, {"more", long_list}, {"z", 1}});
  values.push_back(json::array({json::array({long_list}), long_list}));
  values.push_back(holding_long);
  // The library's pretty dump with every line after the first moved `level` steps in.
  const auto shifted = [](std::string text, int indent, int level) {
    std::string out;
    for (char c : text) {
      out += c;
      // Line breaks inside strings are escaped in a dump, so each one met here belongs to the
      // layout. With indent 2 and level 3, six spaces follow it.
      if (c == '\n') out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    return out;
  };
  for (const json& value : values) {
    // The size is that of the compact form, counted in bytes.
    ASSERT_EQ(dump_size(value), library_dump(value, -1).size());
    ASSERT_EQ(dump(value, 2, 3), shifted(library_dump(value, 2), 2, 3));
    // -1 writes everything on one line, while 0 still breaks lines but indents them by nothing.
    for (int indent : {-1, 0, 2, 4}) {
      ASSERT_EQ(dump(value, indent), library_dump(value, indent)) << library_dump(value, -1);
      // Repeats the check for the type that keeps insertion order. It is built from the library's
      // text, so NaN, infinity and broken UTF-8 have already become null and U+FFFD.
      const ordered_json ordered = ordered_json::parse(library_dump(value, -1));
      ASSERT_EQ(dump(ordered, indent), library_dump(ordered, indent));
    }
  }
}

TEST(Json, UniqueKeysRefusesARepeatAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Keys are compared within one object only: the first text has "a" in four objects, one nested
  // and two of them siblings, and is accepted.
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
  // Text that breaks off is refused by this parser even though no key repeats.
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
  // An empty optional means the lookup must find nothing. Nothing is converted between types: -2
  // and 1.5 are numbers but not unsigned ones, "true" in quotes is only text, and 1 is no boolean.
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
    // member() looks at presence alone, so a value of any type counts, yet an explicit null is
    // treated like a missing key.
    const bool present = std::string_view(c.key) != "n" && std::string_view(c.key) != "missing";
    EXPECT_EQ(member(node, c.key) != nullptr, present);
    // The fallback 7 appears nowhere in the node, so it cannot be mistaken for a stored value.
    EXPECT_EQ(number_or(node, c.key, 7), c.number.value_or(7));
    EXPECT_EQ(is_true(node, c.key), c.truth.value_or(false));
    EXPECT_EQ(text_or(node, c.key, "d"), c.text ? *text_member(node, c.key) : "d");
  }
  EXPECT_EQ(text_or(node, "s", "d"), "text");
  EXPECT_EQ(text_or(node, "t", "d"), "true");
  EXPECT_EQ(list_member(node, "l")->size(), 1u);
  // Nodes that are not objects have no members: each lookup reports absence or returns its
  // fallback instead of throwing.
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
