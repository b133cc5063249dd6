/*
 * Checks RFC 3339 text in both directions: times are formatted in UTC and parsed back to the same
 * instant, offsets are converted, and malformed text yields no value.
 */
#include "jobs/timestamp.h"

#include <gtest/gtest.h>

namespace ondrel::jobs {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FractionUsesFewestOf369Digits) {
  SystemTime base = sys_days{2026y / 12 / 16} + hours{4} + minutes{5} + seconds{6};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // The fraction grows in steps of three digits: 120 ms takes three, 1 µs six and 5 ns nine, while
  // zero leaves it out.
  const Case cases[] = {
      {nanoseconds{0}, "2026-12-16T04:05:06+00:00"},
      {milliseconds{120}, "2026-12-16T04:05:06.120+00:00"},
      {microseconds{1}, "2026-12-16T04:05:06.000001+00:00"},
      {nanoseconds{5}, "2026-12-16T04:05:06.000000005+00:00"},
  };
  for (const auto& c : cases) {
    auto t = base + duration_cast<system_clock::duration>(c.extra);
    EXPECT_EQ(format_rfc3339_utc(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndRejectsJunk) {
  auto a = parse_rfc3339("2026-01-01T01:00:00+01:00");
  auto b = parse_rfc3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Among these are a day that does not exist, a missing offset, an offset without its colon and
  // trailing text.
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00+0100",
                          "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ondrel::jobs
