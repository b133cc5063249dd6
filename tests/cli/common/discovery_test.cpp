/*
 * Checks where command-line tools are looked for and in which order: the process PATH first, then
 * fixed folders, nvm versions and a private node folder. The tests build small trees in a
 * temporary home and compare exact paths. Environment variables and the discovery configuration
 * belong to the whole process, so guard objects change them and put them back when a test ends.
 * The guards must exist before the call under test, and tests in one process must not overlap.
 */
#include "cli/common/discovery.h"

#include <sys/stat.h>
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace ondrel::cli::common {
namespace {
namespace fs = std::filesystem;

// Sets or unsets one variable for the length of a test.
class ScopedEnv {
 public:
  // The pointer to the name is kept, not a copy, so the name must outlive the guard; string
  // literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again instead of being left empty, which code
    // under test could tell apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Parent folders come first, since ofstream does not create them. The temporary stream closes at
// the end of its statement, so the text is written before the permissions are narrowed.
void touch(const fs::path& p, fs::perms perms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

// The process's discovery configuration for the length of a test.
class ScopedDiscovery {
 public:
  // saved_ is initialized before the body runs, so it holds the configuration from before the
  // change.
  explicit ScopedDiscovery(DiscoveryConfig config) : saved_(discovery_config()) { configure_discovery(config); }
  ~ScopedDiscovery() { configure_discovery(saved_); }

 private:
  DiscoveryConfig saved_;
};

// The fixed folders; the system's own ones below `system_root` ("" for the machine's).
std::vector<std::string> fixed_dirs(const std::string& h, const std::string& system_root = "") {
  // The order is part of what is tested. Four system folders take indexes 0 to 3 and seven home
  // folders 4 to 10, which later tests use as positions.
  return {system_root + "/opt/homebrew/bin",
          system_root + "/usr/local/bin",
          system_root + "/usr/bin",
          system_root + "/bin",
          h + "/.npm-global/bin",
          h + "/.nvm/current/bin",
          h + "/.volta/bin",
          h + "/.cargo/bin",
          h + "/.local/bin",
          h + "/.local/share/fnm/aliases/default/bin",
          h + "/.asdf/shims"};
}

TEST(SearchDirs, FixedEntriesThenPrivateNode) {
  // Test programs start with the system folders moved inside HOME; an empty configuration brings
  // back the machine's own paths for this comparison.
  ScopedDiscovery machine({});
  testing::TempHome home;
  const std::string h = home.path().string();
  auto expected = fixed_dirs(h);
  expected.push_back(h + "/.ondrel/node/bin");
  EXPECT_EQ(collect_search_dirs(), expected);
}

TEST(SearchDirs, TheSystemFoldersCanBeReadInsideHome) {
  ScopedDiscovery in_home({.system_dirs_in_home = true});
  testing::TempHome home;
  const std::string h = home.path().string();
  auto expected = fixed_dirs(h, h);
  expected.push_back(h + "/.ondrel/node/bin");
  EXPECT_EQ(collect_search_dirs(), expected);
  // A tool in the machine's own folders is not found; one in the folder inside HOME is.
  ScopedEnv path("PATH", (home.path() / "empty").string());
  EXPECT_FALSE(find_cli_path("sh").has_value());
  touch(home.path() / "usr/local/bin/sh", fs::perms::owner_all);
  EXPECT_EQ(find_cli_path("sh"), home.path() / "usr/local/bin/sh");
}

// What every test program of the tool adapters runs with (support/main/test_main.cpp).
TEST(SearchDirs, TestProgramsReadTheSystemFoldersInsideHome) {
  EXPECT_TRUE(discovery_config().system_dirs_in_home);
}

TEST(SearchDirs, HomeUnsetGivesRootRelativeEntries) {
  ScopedDiscovery machine({});
  ScopedEnv no_home("HOME", std::nullopt);
  // With HOME unset the home prefix becomes empty, so the entries start at the root, while the
  // working folder below falls back to /tmp instead.
  auto expected = fixed_dirs("");
  expected.push_back("/.ondrel/node/bin");
  auto dirs = collect_search_dirs();
  // A ".nvm/versions/node" under the current folder would add entries; the test folder has none.
  EXPECT_EQ(dirs, expected);
  EXPECT_EQ(dirs[4], "/.npm-global/bin");
  EXPECT_EQ(safe_working_dir(), fs::path("/tmp/.ondrel/workspace"));
}

// Names are compared as text, not as version numbers: "v9.11.2" sorts above "v22.14.0" because "9"
// is greater than "2", so it comes first.
TEST(SearchDirs, NvmVersionsInDescendingTextualOrder) {
  testing::TempHome home;
  const fs::path versions = home.path() / ".nvm/versions/node";
  for (const char* v : {"v18.19.0", "v20.11.1", "v22.14.0", "v9.11.2"}) fs::create_directories(versions / v / "bin");
  fs::create_directories(versions / "v16.0.0");                       // no bin: left out
  touch(versions / "v17.0.0" / "bin", fs::perms::owner_all);          // bin is a file: left out
  const std::string h = home.path().string();
  auto dirs = collect_search_dirs();
  // 11 fixed folders, 4 versions with a bin folder and the private node folder make 16. ASSERT
  // stops the test before the indexes below could run past the end.
  ASSERT_EQ(dirs.size(), 16u);
  EXPECT_EQ(dirs[10], h + "/.asdf/shims");
  EXPECT_EQ(dirs[11], (versions / "v9.11.2/bin").string());
  EXPECT_EQ(dirs[12], (versions / "v22.14.0/bin").string());
  EXPECT_EQ(dirs[13], (versions / "v20.11.1/bin").string());
  EXPECT_EQ(dirs[14], (versions / "v18.19.0/bin").string());
  EXPECT_EQ(dirs[15], h + "/.ondrel/node/bin");
}

TEST(FindCliPath, ProcessPathWinsOverSearchFolders) {
  testing::TempHome home;
  const fs::path on_path = home.path() / "pathbin";
  touch(on_path / "ondrel-probe-tool", fs::perms::owner_all);
  touch(home.path() / ".local/bin/ondrel-probe-tool", fs::perms::owner_all);
  // Both copies are executable, so the order of the lookup alone decides.
  ScopedEnv path("PATH", on_path.string() + ":/usr/bin");
  EXPECT_EQ(find_cli_path("ondrel-probe-tool"), on_path / "ondrel-probe-tool");
}

TEST(FindCliPath, FallbackAcceptsAnyEntryButPathNeedsAnExecutable) {
  testing::TempHome home;
  const fs::path on_path = home.path() / "pathbin";
  touch(on_path / "ondrel-probe-tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  const fs::path fallback = home.path() / ".local/bin/ondrel-probe-tool";
  touch(fallback, fs::perms::owner_read);  // not executable either, but the fallback takes any entry
  ScopedEnv path("PATH", on_path.string());
  EXPECT_EQ(find_cli_path("ondrel-probe-tool"), fallback);

  // The file on PATH is still there but still not executable, so the search runs on to its last
  // folder.
  fs::remove(fallback);
  fs::create_directories(home.path() / ".ondrel/node/bin/ondrel-probe-tool");  // a folder counts too
  EXPECT_EQ(find_cli_path("ondrel-probe-tool"), home.path() / ".ondrel/node/bin/ondrel-probe-tool");
}

TEST(FindCliPath, NothingAnywhereIsAbsent) {
  testing::TempHome home;
  ScopedEnv path("PATH", (home.path() / "empty").string());
  EXPECT_FALSE(find_cli_path("ondrel-no-such-tool").has_value());
}

TEST(BuildFullPath, SearchFoldersThenProcessPath) {
  ScopedDiscovery machine({});
  testing::TempHome home;
  const std::string h = home.path().string();
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    // The two parts are joined without removing duplicates: /usr/bin and /bin appear among the
    // search folders and again from PATH.
    EXPECT_EQ(build_full_path(),
              "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + h + "/.npm-global/bin:" + h + "/.nvm/current/bin:" + h +
                  "/.volta/bin:" + h + "/.cargo/bin:" + h + "/.local/bin:" + h + "/.local/share/fnm/aliases/default/bin:" +
                  h + "/.asdf/shims:" + h + "/.ondrel/node/bin:/usr/bin:/bin");
  }
  ScopedEnv no_path("PATH", std::nullopt);
  // The separator is written even when PATH is unset, so the result ends in a colon.
  EXPECT_TRUE(build_full_path().ends_with("/.ondrel/node/bin:"));
}

TEST(SafeWorkingDir, CreatesWorkspaceUnderHome) {
  testing::TempHome home;
  const fs::path dir = safe_working_dir();
  EXPECT_EQ(dir, home.path() / ".ondrel/workspace");
  // The call creates the folder as well as naming it.
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace ondrel::cli::common
