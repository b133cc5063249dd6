// The guards as functions, for values HTTP framing cannot carry (it trims the spaces
// around a header value before any guard sees it).

#include <gtest/gtest.h>

#include "server/http/guards.h"

namespace ondrel::server {
namespace {

TEST(Guards, HostValues) {
  EXPECT_TRUE(validate_host(" localhost:21212 "));
  EXPECT_TRUE(validate_host("\t127.0.0.1\t"));
  EXPECT_TRUE(validate_host("localhost:"));
  EXPECT_FALSE(validate_host(std::nullopt));
  EXPECT_FALSE(validate_host(""));
  EXPECT_FALSE(validate_host("localhost1"));
  EXPECT_FALSE(validate_host("Localhost"));
}

TEST(Guards, OriginValues) {
  EXPECT_TRUE(validate_origin(std::nullopt));
  EXPECT_TRUE(validate_origin("null"));
  EXPECT_TRUE(validate_origin("ondrel-app://localhost"));
  EXPECT_FALSE(validate_origin(" null"));
  EXPECT_FALSE(validate_origin("null "));
  EXPECT_FALSE(validate_origin(""));
  EXPECT_FALSE(validate_origin("ondrel-app:/x"));
  EXPECT_FALSE(validate_origin("ondrel://launch"));
  EXPECT_FALSE(validate_origin("http://127.0.0.1"));
}

TEST(Guards, VisibleAscii) {
  EXPECT_TRUE(is_visible_ascii("a b\tc~"));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("\xc3\xa9"));
  EXPECT_FALSE(is_visible_ascii("a\x01"));
}

}  // namespace
}  // namespace ondrel::server
