// The partial-result forwarder: snapshots arrive as growth, and what it stores is what
// storing the salvage of every whole snapshot would have stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "jobs/job_fixtures.h"
#include "jobs/job_store.h"
#include "server/analysis/partial_result.h"
#include "server/analysis/passes.h"
#include "support/temp_home.h"

namespace ondrel::server {
namespace {

// The store's merge: a partial result's allowed members replace the stored ones, the others
// stay; the first salvage makes the partial result, even with none of them.
void merge_into(std::optional<json>& stored, const json& partial, const std::vector<std::string>& allowed) {
  if (!stored) stored = json::object();
  for (const auto& [key, value] : partial.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) (*stored)[key] = value;
  }
}

// Every message's snapshot, in order, and the partial result the store ends with when each
// snapshot's salvage is stored whole.
std::optional<json> stored_by_whole_snapshots(const std::vector<cli::TextGrowth>& messages,
                                              const std::vector<std::string>& allowed) {
  std::optional<json> stored;
  std::string text;
  for (const auto& message : messages) {
    cli::apply_growth(text, message);
    if (auto partial = try_extract_partial_result(text)) merge_into(stored, *partial, allowed);
  }
  return stored;
}

// A growth far longer than one slice of the scan, then its end; and then, when asked, the
// tool's rewrite of it.
std::vector<cli::TextGrowth> long_growths(bool rewritten) {
  std::string text = R"({"insights": [)";
  for (int i = 0; i < 3000; ++i) text += R"({"i": )" + std::to_string(i) + R"(, "pad": ")" + std::string(200, 'x') + "\"}, ";
  const std::size_t first = text.size();
  std::vector<cli::TextGrowth> growths = {{0, text}, {first, R"({"last": 1}]})"}};
  if (rewritten) growths.push_back({0, R"({"insights": [{"rewritten": 1}]})"});
  return growths;
}

template <typename A, typename B>
std::vector<std::pair<A, B>> each_pair(const std::vector<A>& as, const std::vector<B>& bs) {
  std::vector<std::pair<A, B>> pairs;
  for (const auto& a : as) {
    for (const auto& b : bs) pairs.emplace_back(a, b);
  }
  return pairs;
}

// For every pass's members (and all of them), whatever the snapshots hold.
TEST(PartialResultForwarder, StoresWhatTheWholeSnapshotsWould) {
  const std::vector<std::vector<cli::TextGrowth>> runs = {
      long_growths(false),
      long_growths(true),
      // Plain growth, insights completing one by one.
      {{0, R"({"journey": {"steps": [1]}, "insights": [{"a": 1}, )"},
       {51, R"({"b": 2}, {"c")"},
       {65, R"(: 3}], "overallScore": 8, )"}},
      // The tool rewrote its answer: nothing of the first list may stay in the second.
      {{0, R"({"insights": [{"old": 1}, {"old": 2}, )"},
       {0, R"({"insights": [{"new": 1}, )"},
       {26, R"({"new": 2}]})"}},
      // A fence further on moves the region the pieces are read from.
      {{0, R"({"insights": [{"early": 1}]} then )"},
       {34, R"(```json {"flowSummary": {"f": 1}, )"},
       {68, R"("insights": [{"late": 1}, {"late": 2}]})"}},
      // Only the other pass's members, complete from the first message on or only later.
      {{0, R"({"overallScore": 7, "insights": [{"a": 1}]})"}},
      {{0, R"({"flowSummary": {"f")"}, {20, R"(: 1}, "insights": [{"a")"}, {43, R"(: 1}]})"}},
  };
  const std::vector<std::vector<std::string>> key_sets = {
      {"journey", "flowSummary", "overallScore", "insights"}, journey_keys(), insights_keys()};
  for (const auto& [allowed, messages] : each_pair(key_sets, runs)) {
    SCOPED_TRACE(json(allowed).dump());
    testing::TempHome home;
    jobs::JobStore store;
    const std::string job_id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
    store.update_status(job_id, std::string(jobs::status::running));
    auto [tx, rx] = core::make_channel<cli::TextGrowth>(messages.size());
    for (const auto& message : messages) ASSERT_TRUE(tx.try_send(message));
    tx.reset();
    core::Runtime runtime(2);
    runtime.block_on(partial_result_forwarder(store, job_id, std::move(rx), allowed));
    auto job = store.get_job(job_id);
    ASSERT_TRUE(job);
    job->partial_result = store.partial_result(job_id);
    EXPECT_EQ(job->partial_result, stored_by_whole_snapshots(messages, allowed)) << messages.front().added;
    // The view is written from the text the store holds: the bytes of the value's dump.
    EXPECT_EQ(store.shared_view(job_id)->text(), jobs::test::view_of(*job)) << messages.front().added;
  }
}

// Once told to stop, the forwarder stores nothing more, though snapshots are waiting.
TEST(PartialResultForwarder, StoresNothingOnceStopped) {
  testing::TempHome home;
  jobs::JobStore store;
  const std::string job_id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.update_status(job_id, std::string(jobs::status::running));
  auto [tx, rx] = core::make_channel<cli::TextGrowth>(1);
  ASSERT_TRUE(tx.try_send(long_growths(false).front()));
  tx.reset();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  core::Runtime runtime(2);
  runtime.block_on(partial_result_forwarder(store, job_id, std::move(rx), {"insights"}, stop));
  EXPECT_FALSE(store.partial_result(job_id).has_value());
}

}  // namespace
}  // namespace ondrel::server
