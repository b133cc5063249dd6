#include "core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace ondrel::core {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteHasFinalModeAndReplaces) {
  auto dir = testing::make_temp_dir("ondrel-files-");
  auto p = dir / "a.json";
  ASSERT_TRUE(write_file_atomic(p, "one", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*read_file(p), "two");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(Files, ConcurrentWritersLeaveOneWholeFile) {
  auto dir = testing::make_temp_dir("ondrel-files-");
  auto p = dir / "job.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string body(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file_atomic(p, body, 0600));
    });
  }
  for (auto& t : threads) t.join();
  auto content = read_file(p);
  ASSERT_TRUE(content.has_value());
  ASSERT_FALSE(content->empty());
  EXPECT_EQ(content->size(), 10000u + static_cast<unsigned>((*content)[0] - 'a'));
  EXPECT_EQ(content->find_first_not_of((*content)[0]), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Files, CreateDirsGivesModeAndReportsOsError) {
  auto dir = testing::make_temp_dir("ondrel-files-");
  ASSERT_TRUE(create_dirs(dir / "x" / "y", 0700));
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
  ASSERT_TRUE(write_file_atomic(dir / "f", "", 0600));
  auto r = create_dirs(dir / "f" / "z", 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondrel::core
