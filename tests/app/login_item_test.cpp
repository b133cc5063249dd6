/*
 * Checks how the stored start-at-login choice turns into a login item on disk. The reading tests
 * map settings content to a boolean and HOME to a path. The fixture tests use the real XDG
 * launcher inside a temporary home and judge it by the desktop entry file. A choice of "on"
 * creates a missing entry, while an existing entry is neither rewritten nor removed.
 */
#include "app/login_item.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_home.h"

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;

TEST(StartAtLoginReading, OnUnlessTheFileSaysFalseAsABoolean) {
  ondrel::testing::TempHome home;
  const fs::path file = home.path() / "settings.json";
  struct Case {
    const char* content;  // null: no file
    bool expected;
  };
  // A false answer needs a readable JSON object whose "autostart" is the boolean false; the string
  // "false", the number 0 and an object inside an array all count as on.
  const Case cases[] = {
      {nullptr, true},
      {R"({"autostart": false})", false},
      {R"({"onboarded": true, "autostart": true})", true},
      {R"({"autostart": "false"})", true},
      {R"({"autostart": 0})", true},
      {R"({"onboarded": false})", true},
      {R"([{"autostart": false}])", true},
      {R"({"autostart": false)", true},
      {"", true},
      // Not one JSON value, as the settings store reads it: the defaults.
      {"\xEF\xBB\xBF{\"autostart\": false}", true},
      {R"({"autostart": false, "autostart": false})", true},
      {R"({"active_cli": 5, "autostart": false})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "<no file>");
    // Without this, a case with no file could read the content left by another case.
    fs::remove(file);
    if (c.content) {
      ASSERT_TRUE(core::write_file_atomic(file, c.content, 0600));
    }
    EXPECT_EQ(read_autostart(file), c.expected);
  }
  fs::create_directory(home.path() / "dir.json");
  EXPECT_TRUE(read_autostart(home.path() / "dir.json"));
}

TEST(StartAtLoginReading, FileIsUnderHomeOrRelativeWithoutOne) {
  ondrel::testing::TempHome home;
  EXPECT_EQ(autostart_settings_file(), home.path() / ".ondrel/settings.json");
  ::setenv("HOME", "", 1);
  // An empty HOME is treated like an unset one. Both changes affect the whole process, so HOME is
  // set back at the end.
  EXPECT_EQ(autostart_settings_file(), fs::path(".ondrel/settings.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(autostart_settings_file(), fs::path(".ondrel/settings.json"));
  ::setenv("HOME", home.path().c_str(), 1);
}

class LoginItemTest : public ::testing::Test {
 protected:
  // Enabling fails for a program that does not exist, so the launcher needs this file in place
  // first.
  void SetUp() override { ASSERT_TRUE(core::write_file_atomic(app_, "#!/bin/sh\n", 0755)); }
  server::system::LauncherOptions options() const {
    return {.app_path = app_, .home = home_.path(), .config_home = home_.path() / ".config"};
  }
  fs::path entry() const { return home_.path() / ".config" / "autostart" / "Ondrel.desktop"; }

  ondrel::testing::TempHome home_;
  fs::path app_ = home_.path() / "ondrel";
};

TEST_F(LoginItemTest, OnCreatesTheItemOnceAndOffLeavesWhatIsThere) {
  auto launcher = server::system::make_xdg_launcher(options());
  ensure_login_item(*launcher, false);
  EXPECT_FALSE(fs::exists(entry()));

  ensure_login_item(*launcher, true);
  ASSERT_TRUE(fs::exists(entry()));

  // Already enabled: left as it is, not written again.
  ASSERT_TRUE(core::write_file_atomic(entry(), "kept", 0644));
  ensure_login_item(*launcher, true);
  EXPECT_EQ(core::read_file(entry()).value_or(""), "kept");
  ensure_login_item(*launcher, false);
  EXPECT_EQ(core::read_file(entry()).value_or(""), "kept");
}

TEST_F(LoginItemTest, SetupStepReadsTheSettingsFileItself) {
  const fs::path settings = home_.path() / ".ondrel" / "settings.json";
  fs::create_directories(settings.parent_path());
  ASSERT_TRUE(core::write_file_atomic(settings, R"({"autostart": false, "onboarded": true})", 0600));
  // No settings path is passed: the step finds the file through HOME, which the temporary home has
  // set.
  ensure_start_at_login(options());
  EXPECT_FALSE(fs::exists(entry()));
  // A string is not the boolean false, so this counts as on.
  ASSERT_TRUE(core::write_file_atomic(settings, R"({"autostart": "no"})", 0600));
  ensure_start_at_login(options());
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(LoginItemTest, FailingLauncherIsIgnored) {
  auto launcher = server::system::make_xdg_launcher(
      {.app_path = home_.path() / "missing-app", .home = home_.path(), .config_home = home_.path() / ".config"});
  ensure_login_item(*launcher, true);  // enabling fails: no throw, nothing written
  EXPECT_FALSE(fs::exists(entry()));
}

}  // namespace
}  // namespace ondrel::app
