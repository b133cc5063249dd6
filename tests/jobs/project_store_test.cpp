/*
 * Checks the store for imported projects: it returns an id for each stored project, gives shared
 * read access by that id, and holds at most fifty, dropping the oldest first. The tests cover
 * eviction order, taking over the text's buffer, trimming spare capacity and storing from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "jobs/job_store.h"
#include "jobs/project_store.h"
#include "support/temp_home.h"

namespace ondrel::jobs {
namespace {

ImportedProject project(int n) { return ImportedProject{json{{"frames", json::array()}, {"n", n}}.dump()}; }

int number_of(const std::shared_ptr<const ImportedProject>& stored) { return json::parse(stored->text).at("n"); }

TEST(ProjectStore, KeepsTheFiftyNewestInStoringOrder) {
  ondrel::testing::TempHome home;
  JobStore jobs;
  ProjectStore& store = jobs.projects();
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(store.store_project(project(i)));
  for (int i = 0; i < 50; ++i) ASSERT_NE(store.get_project(ids[i]), nullptr) << i;
  // Reading the first many times does not make it newer.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(number_of(store.get_project(ids[0])), 0);

  // The 51st project pushes out ids[0], although that one has been read eleven times by now;
  // ids[1] to ids[50] remain.
  ids.push_back(store.store_project(project(50)));
  EXPECT_EQ(store.get_project(ids[0]), nullptr);
  for (int i = 1; i <= 50; ++i) ASSERT_NE(store.get_project(ids[i]), nullptr) << i;
  EXPECT_EQ(number_of(store.get_project(ids[50])), 50);
  EXPECT_EQ(store.get_project("never-stored"), nullptr);

  EXPECT_EQ(ids[1].size(), 36u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  // A second store under the same home does not know even the newest id: projects do not carry
  // over from one JobStore to the next.
  JobStore restarted;
  EXPECT_EQ(restarted.projects().get_project(ids[50]), nullptr);
}

TEST(ProjectStore, ProjectIsTakenOverNotCopied) {
  ProjectStore store;
  ImportedProject doc;
  doc.text = std::string(10 << 20, 'A');
  doc.figma_file_key = "FK";
  doc.image_offsets = {12, 34};
  // Ten MiB is far beyond a string's inline buffer, so a move hands over the heap block and its
  // address stays the same.
  const char* bytes = doc.text.data();
  const auto id = store.store_project(std::move(doc));
  auto held = store.get_project(id);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->text.data(), bytes);
  EXPECT_EQ(held->text.capacity(), held->text.size());
  EXPECT_EQ(held->figma_file_key, "FK");
  EXPECT_EQ(held->image_offsets, (std::vector<std::optional<std::size_t>>{12, 34}));
  // An evicted project stays valid for whoever still reads it.
  for (int i = 0; i < 50; ++i) store.store_project(project(i));
  EXPECT_EQ(store.get_project(id), nullptr);
  EXPECT_EQ(held->text.size(), std::size_t{10} << 20);
}

// A text with room to spare keeps only its bytes once stored.
TEST(ProjectStore, StoredTextHoldsNoSpareRoom) {
  ProjectStore store;
  ImportedProject doc;
  doc.text.reserve(4 << 20);
  // Assigning keeps the reserved 4 MiB, so a small capacity after storing shows that the store
  // trimmed it.
  doc.text = R"({"frames": []})";
  auto held = store.get_project(store.store_project(std::move(doc)));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->text, R"({"frames": []})");
  EXPECT_LT(held->text.capacity(), 64u);
}

TEST(ProjectStore, ConcurrentImportsStayWithinTheLimit) {
  ProjectStore store;
  // One list per thread, sized before the threads start, so no two threads write to the same
  // vector. Of 8 * 25 = 200 projects exactly 50 must remain.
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
