/*
 * Checks that base64 encoding and strict decoding undo each other, and that malformed input is
 * refused with an exact message.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

TEST(Base64, RoundTripsAllTailLengths) {
  // The last string needs its explicit length, as the zero byte would otherwise end it at once.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode_strict(enc);
    ASSERT_TRUE(dec.has_value()) << enc << ": " << dec.error();
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

// Every byte value at every position of a quad, over many quads and every tail length.
TEST(Base64, RoundTripsEveryByteValueAtLength) {
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b ^ (round * 85)));
  }
  // 7 is one more than a multiple of 3, so the lengths 0, 7, 14 leave tails of 0, 1 and 2 bytes,
  // and the cut from the end shifts the bytes within their groups of three.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const std::string s = all.substr(all.size() - n);
    auto dec = base64_decode_strict(base64_encode(s));
    ASSERT_TRUE(dec.has_value()) << n << ": " << dec.error();
    ASSERT_EQ(*dec, s) << n;
  }
}

// Messages give the byte's decimal value and its offset from zero. A bad symbol comes before a bad
// length: "Zm9v\nYmFy" has nine characters, yet the newline is reported. In "Zh==" one byte takes
// six bits from `Z` and two from `h`; `h` stands for 33, binary 100001, so its unused low bits are
// not zero and it is refused.
TEST(Base64, StrictErrorsTable) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"abc", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Zm9v=m9v", "Invalid symbol 61, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg=", "Invalid padding"},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      // Inside a quad that is not the last: each position, and the first of two bad symbols.
      {"Zm9vY\x80" "FyZm9v", "Invalid symbol 128, offset 5."},
      {"Zm9vYm*yZm9v", "Invalid symbol 42, offset 6."},
      {"Zm9vYmF!Zm9v", "Invalid symbol 33, offset 7."},
      {"Zm9v#m$yZm9v", "Invalid symbol 35, offset 4."},
      {"Zm9vYmFyZm9vYmFy=m9v", "Invalid symbol 61, offset 16."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace ondrel::core
