/*
 * Feeds usable, malformed and very large bounds to bounds_origin and pins the coordinates it
 * returns.
 */
#include "prompt/design_data.h"

#include <gtest/gtest.h>

namespace ondrel::prompt {
namespace {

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
  // A double cannot hold 2^53 + 1, so -9007199254740993 rounds to the neighbour ending in 992.
  EXPECT_EQ(bounds_origin(nodes[5]).y, -9007199254740992.0);
}

}  // namespace
}  // namespace ondrel::prompt
