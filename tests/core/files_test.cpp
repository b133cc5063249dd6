/*
 * Checks the file helpers on a real temporary directory: atomic replacement, directory creation,
 * error texts and the clean-up of leftovers. An atomic write goes through a temporary file named
 * after its target, and the last two tests rely on that naming to recognise and remove what an
 * interrupted write left. Each test that touches the disk makes its own directory and removes it
 * at the end, so they share no state.
 */
#include "core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace ondrel::core {
namespace {

using testing::mode_of;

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
      // Length and letter both identify the writer: thread 3 writes 'd' 10003 times. A file mixed
      // from two writers cannot pass both checks below.
      std::string body(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file_atomic(p, body, 0600));
    });
  }
  for (auto& t : threads) t.join();
  auto content = read_file(p);
  ASSERT_TRUE(content.has_value());
  ASSERT_FALSE(content->empty());
  // Which writer comes last is open, so the first letter gives the length due: 'd' - 'a' is 3,
  // hence 10003.
  EXPECT_EQ(content->size(), 10000u + static_cast<unsigned>((*content)[0] - 'a'));
  EXPECT_EQ(content->find_first_not_of((*content)[0]), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Files, CreateDirsGivesModeAndReportsOsError) {
  auto dir = testing::make_temp_dir("ondrel-files-");
  ASSERT_TRUE(create_dirs(dir / "x" / "y", 0700));
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
  // A regular file standing where a parent directory is needed makes the system answer ENOTDIR,
  // number 20.
  ASSERT_TRUE(write_file_atomic(dir / "f", "", 0600));
  auto r = create_dirs(dir / "f" / "z", 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(Files, TemporaryNamesOfAtomicWritesAreKnownByTheirTarget) {
  struct Case {
    const char* name;
    std::optional<std::string_view> target;
  };
  // A temporary is named `<target>.tmp.<digits>.<digits>`, with a target that is not empty. The
  // last such ending counts: "a.tmp.b.json.tmp.7.7" loses only ".tmp.7.7".
  const Case cases[] = {
      {"j1.json.tmp.4242.0", "j1.json"},
      {"settings.json.tmp.1.17", "settings.json"},
      {"a.tmp.b.json.tmp.7.7", "a.tmp.b.json"},
      {"j1.json", std::nullopt},
      {"j1.json.tmp", std::nullopt},
      {"j1.json.tmp.4242", std::nullopt},
      {"j1.json.tmp.42x.0", std::nullopt},
      {"j1.json.tmp.42.", std::nullopt},
      {".tmp.1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(write_temporary_target(c.name), c.target) << c.name;
}

TEST(Files, LeftoverTemporariesGoAndEverythingElseStays) {
  namespace fs = std::filesystem;
  auto dir = testing::make_temp_dir("ondrel-files-");
  // A write cut short leaves exactly what write_file_atomic names its temporaries.
  const std::vector<std::string> leftovers = {"j1.json.tmp.4242.0", "j2.json.tmp.1.99"};
  // Each fails one condition: no ending at all, an ending without numbers, a target that the
  // filter refuses, and a letter in place of a number.
  const std::vector<std::string> kept = {"j1.json", "j1.json.tmp", "notes.txt.tmp.1.0", "j3.json.tmp.x.0"};
  for (const auto& name : leftovers) ASSERT_TRUE(write_file_atomic(dir / name, "half", 0600));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir / name, "keep", 0600));
  fs::create_directory(dir / "j4.json.tmp.5.5");                 // a folder is not one
  fs::create_symlink(dir / "j1.json", dir / "j5.json.tmp.6.6");  // nor is a link

  // The filter is asked about the target, not the temporary's own name: "j1.json" for
  // "j1.json.tmp.4242.0". Given the full name, it would refuse both leftovers.
  const auto is_job_file = [](std::string_view file) { return file.ends_with(".json"); };
  EXPECT_EQ(remove_write_temporaries(dir, is_job_file), leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  // A file that was wrongly removed reads as "" here and shows up as a mismatch.
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name).value_or(""), "keep") << name;
  EXPECT_TRUE(fs::is_directory(dir / "j4.json.tmp.5.5"));
  EXPECT_TRUE(fs::is_symlink(dir / "j5.json.tmp.6.6"));
  // A directory that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_write_temporaries(dir / "missing", is_job_file), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondrel::core
