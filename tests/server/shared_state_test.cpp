// The state the routes' services share: the three-permit semaphore and the usage tracker,
// created once, and shared by every copy.

#include <gtest/gtest.h>

#include "cli/setup/setup_store.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/services.h"
#include "server/analysis/usage_tracker.h"
#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

Services made() { return Services(jobs::JobStore(), settings::SettingsStore(), cli::setup::SetupStore()); }

TEST(SharedState, CreatesThreeFifoPermitsAndAnEmptyTracker) {
  Services services = made();
  ASSERT_TRUE(services.launcher);
  EXPECT_EQ(services.analysis_permits.available(), 3u);
  std::vector<core::Permit> held;
  for (int i = 0; i < 3; ++i) {
    auto permit = services.analysis_permits.try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(services.analysis_permits.try_acquire());
  EXPECT_EQ(services.usage.total_today(), 0u);
}

TEST(SharedState, ACopySharesThem) {
  Services given = made();
  Services services = given;
  // The same semaphore and tracker, not new ones: what one copy does the other sees.
  auto permit = services.analysis_permits.try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(given.analysis_permits.available(), 2u);
  services.usage.increment("codex");
  EXPECT_EQ(given.usage.total_today(), 1u);
}

}  // namespace
}  // namespace ondrel::server
