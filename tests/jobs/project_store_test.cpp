#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "jobs/job_store.h"
#include "support/temp_home.h"

namespace ondrel::jobs {
namespace {

json project(int n) { return json{{"frames", json::array()}, {"n", n}}; }

TEST(ProjectStore, KeepsTheFiftyNewestInStoringOrder) {
  ondrel::testing::TempHome home;
  JobStore store;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(store.store_project(project(i)));
  for (int i = 0; i < 50; ++i) ASSERT_NE(store.get_project(ids[i]), nullptr) << i;
  // Reading the first many times does not make it newer.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store.get_project(ids[0])->at("n"), 0);

  ids.push_back(store.store_project(project(50)));
  EXPECT_EQ(store.get_project(ids[0]), nullptr);
  for (int i = 1; i <= 50; ++i) ASSERT_NE(store.get_project(ids[i]), nullptr) << i;
  EXPECT_EQ(store.get_project(ids[50])->at("n"), 50);
  EXPECT_EQ(store.get_project("never-stored"), nullptr);

  EXPECT_EQ(ids[1].size(), 36u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  JobStore restarted;
  EXPECT_EQ(restarted.get_project(ids[50]), nullptr);
}

TEST(ProjectStore, DocumentIsTakenOverNotCopied) {
  ondrel::testing::TempHome home;
  JobStore store;
  json doc = {{"frames", json::array({json{{"id", "1:1"}, {"imageData", std::string(10 << 20, 'A')}}})}};
  const char* bytes = doc["frames"][0]["imageData"].get_ref<const std::string&>().data();
  const auto id = store.store_project(std::move(doc));
  auto held = store.get_project(id);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->at("frames")[0]["imageData"].get_ref<const std::string&>().data(), bytes);
  // An evicted document stays valid for whoever still reads it.
  for (int i = 0; i < 50; ++i) store.store_project(project(i));
  EXPECT_EQ(store.get_project(id), nullptr);
  EXPECT_EQ(held->at("frames")[0]["id"], "1:1");
}

TEST(ProjectStore, ConcurrentImportsStayWithinTheLimit) {
  ondrel::testing::TempHome home;
  JobStore store;
  std::vector<std::vector<std::string>> ids(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ids[t].push_back(store.store_project(project(i)));
    });
  }
  for (auto& th : threads) th.join();
  std::size_t held = 0;
  for (const auto& list : ids) {
    for (const auto& id : list) held += store.get_project(id) != nullptr;
  }
  EXPECT_EQ(held, 50u);
}

}  // namespace
}  // namespace ondrel::jobs
