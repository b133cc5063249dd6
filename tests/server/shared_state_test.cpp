// The state start_server adds to the routes' services: the three-permit semaphore and the
// usage tracker, created once and kept when given.

#include <gtest/gtest.h>

#include "core/semaphore.h"
#include "server/analysis/usage_tracker.h"
#include "server/start_server.h"

namespace ondrel::server {
namespace {

TEST(SharedState, CreatesThreeFifoPermitsAndAnEmptyTracker) {
  Services services = with_shared_state(Services{});
  ASSERT_TRUE(services.analysis_permits);
  ASSERT_TRUE(services.usage);
  EXPECT_EQ(services.analysis_permits->available(), 3u);
  std::vector<core::Permit> held;
  for (int i = 0; i < 3; ++i) {
    auto permit = services.analysis_permits->try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(services.analysis_permits->try_acquire());
  EXPECT_EQ(services.usage->total_today(), 0u);
}

TEST(SharedState, KeepsWhatIsAlreadyThere) {
  Services given;
  given.analysis_permits.emplace(1);
  given.usage.emplace();
  Services services = with_shared_state(given);
  // The same semaphore and tracker, not new ones: what one copy does the other sees.
  auto permit = services.analysis_permits->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(given.analysis_permits->available(), 0u);
  services.usage->increment("codex");
  EXPECT_EQ(given.usage->total_today(), 1u);
}

}  // namespace
}  // namespace ondrel::server
