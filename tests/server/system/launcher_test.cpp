/*
 * Drives the login-start launchers, a launch agent plist and an XDG autostart entry, against real
 * files under a temporary home and compares contents, modes and error texts. A launcher is built
 * from its options, then enable, is_enabled and disable act on the path that registration_file
 * names. The fixture takes XDG_CONFIG_HOME out of the environment before a test and puts it back
 * afterwards, because that variable moves the XDG entry. The remaining tests cover the path
 * helpers that find the running program and repair the link text of a rebuilt one.
 */
#include "server/system/launcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/files.h"
#include "support/temp_home.h"

namespace ondrel::server::system {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;

// Gives a marker text in place of an error, so a missing file shows up as a plain mismatch in the
// comparison.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

// Creates the file with one byte in it. The parent folder must already be there, since a file
// stream does not create folders and the failure would go unnoticed here.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// A temporary HOME holding an installed app, with XDG_CONFIG_HOME out of the way.
class LauncherTest : public ::testing::Test {
 protected:
  // The value is copied into a string before the variable is unset, because the pointer from
  // getenv may not outlive that change. Without the unset, a developer's own setting would move
  // the autostart folder away from the path the tests expect.
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_config_home_ = v;
    ::unsetenv("XDG_CONFIG_HOME");
    app_ = home_.path() / "apps" / "Ondrel.app";
    fs::create_directories(app_);
  }
  // Stays unset when it was unset before; a variable that was set but empty is restored as empty,
  // which the optional keeps apart from absent.
  void TearDown() override {
    if (saved_config_home_) ::setenv("XDG_CONFIG_HOME", saved_config_home_->c_str(), 1);
  }
  LauncherOptions options() const { return LauncherOptions{.app_path = app_, .home = home_.path()}; }

  testing::TempHome home_;
  fs::path app_;
  std::optional<std::string> saved_config_home_;
};

// One full cycle: off, on, overwritten, on again, off. The state queries return a value or an
// error, so comparing with false also demands that the query succeeded.
TEST_F(LauncherTest, PlistEnableWritesTheLaunchAgentAndDisableRemovesIt) {
  // Enabling creates the LaunchAgents folder but not its parent, so Library has to be in place
  // first.
  fs::create_directory(home_.path() / "Library");
  auto launcher = make_plist_launcher(options());
  const fs::path file = home_.path() / "Library/LaunchAgents/Ondrel.plist";
  EXPECT_EQ(launcher->registration_file(), file);
  EXPECT_EQ(launcher->is_enabled(), false);

  ASSERT_TRUE(launcher->enable());
  // The app path goes in unescaped here, which holds only while the temporary path has no markup
  // characters; the next test covers those.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>Ondrel</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>" + app_.string() + "</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(read(file), expected);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(file.parent_path()), 0755u);
  EXPECT_EQ(launcher->is_enabled(), true);

  // Enabling again replaces whatever is there, whole.
  ASSERT_TRUE(core::write_file_atomic(file, "stale", 0600));
  ASSERT_TRUE(launcher->enable());
  EXPECT_EQ(read(file), expected);

  ASSERT_TRUE(launcher->disable());
  // The file itself is gone, not just emptied, and that is what the query below reports as off.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(launcher->is_enabled(), false);
  EXPECT_TRUE(launcher->disable());  // nothing to remove is a success
}

TEST_F(LauncherTest, PlistEscapesMarkupAndCreatesOnlyLaunchAgents) {
  // Contains the three characters that need XML escapes: & becomes &amp;, < becomes &lt; and >
  // becomes &gt;. The folder must exist because enabling checks the app path.
  const fs::path odd = home_.path() / "R&D <apps>";
  fs::create_directory(odd);
  fs::create_directory(home_.path() / "Library");
  auto launcher = make_plist_launcher({.app_path = odd, .home = home_.path()});
  ASSERT_TRUE(launcher->enable());
  EXPECT_NE(read(launcher->registration_file()).find("<string>" + home_.path().string() + "/R&amp;D &lt;apps&gt;</string>"),
            std::string::npos);

  // One level only: a missing ~/Library is not made up.
  fs::remove_all(home_.path() / "Library");
  auto r = launcher->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
}

TEST_F(LauncherTest, XdgEnableWritesAnAutostartEntryForTheApp) {
  auto launcher = make_xdg_launcher(options());
  const fs::path file = home_.path() / ".config/autostart/Ondrel.desktop";
  EXPECT_EQ(launcher->registration_file(), file);
  EXPECT_EQ(launcher->is_enabled(), false);

  ASSERT_TRUE(launcher->enable());
  EXPECT_EQ(read(file), "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=\"" + app_.string() + "\"\n");
  EXPECT_EQ(mode_of(file), 0644u);
  // Both folders were absent, so both were created by enabling, and with owner-only access, unlike
  // the 0755 of LaunchAgents. Here two missing levels are created, where the plist launcher
  // creates one.
  EXPECT_EQ(mode_of(home_.path() / ".config"), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(launcher->is_enabled(), true);

  ASSERT_TRUE(launcher->disable());
  EXPECT_EQ(launcher->is_enabled(), false);
  EXPECT_TRUE(fs::exists(file.parent_path()));  // the folder stays; only our entry goes
}

// Takes a$b as an example: quoting gives a\$b, and the string escape then doubles the backslash to
// a\\$b. A single backslash becomes two by quoting and four by the string escape. The newline case
// ends with one backslash, since \n is itself the string escape.
TEST_F(LauncherTest, XdgExecQuotesTheProgramAsDesktopEntriesRequire) {
  struct Case {
    std::string name;  // file name of the program under HOME
    std::string exec;  // the Exec value after the HOME prefix
  };
  // Reserved characters are quoted; ", `, $ and \ get a backslash inside the quotes and the
  // string escapes then double every backslash; % is doubled; a newline is written as \n.
  const Case cases[] = {
      {"ondrel", "/ondrel\""},
      {"my apps;ondrel", "/my apps;ondrel\""},
      {"a$b", "/a\\\\$b\""},
      {"a\"b", "/a\\\\\"b\""},
      {"a`b", "/a\\\\`b\""},
      {"a\\b", "/a\\\\\\\\b\""},
      {"100%", "/100%%\""},
      {"two\nlines", "/two\\nlines\""},
  };
  for (const auto& c : cases) {
    // Enabling refuses a program that does not exist, so each oddly named one is created first.
    // The launchers share one registration file, which each round overwrites.
    const fs::path program = home_.path() / c.name;
    touch(program);
    auto launcher = make_xdg_launcher({.app_path = program, .home = home_.path()});
    ASSERT_TRUE(launcher->enable()) << c.name;
    EXPECT_EQ(read(launcher->registration_file()),
              "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=\"" + home_.path().string() + c.exec + "\n")
        << c.name;
  }
}

// The error for relative/missing proves the order of the checks, since that path breaks both
// rules. The dot passes the existence check, being the current folder, and so reaches the second
// one.
TEST_F(LauncherTest, EnableChecksTheAppPathFirstAndChangesNothingOnError) {
  struct Case {
    fs::path app;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/Ondrel.app", "app path doesn't exist: /nonexistent/Ondrel.app"},
      {"relative/missing", "app path doesn't exist: relative/missing"},  // existence is checked first
      {".", "app path is not absolute: ."},
  };
  // With Library present the plist launcher could create LaunchAgents, so its absence afterwards
  // shows that the refusal came before any folder was made.
  fs::create_directory(home_.path() / "Library");
  for (const auto& c : cases) {
    // Both factories have the same signature, so they decay to one function pointer type. Default
    // arguments are lost through a pointer, which is why the options are passed explicitly.
    for (auto make : {make_plist_launcher, make_xdg_launcher}) {
      auto launcher = make({.app_path = c.app, .home = home_.path()});
      auto r = launcher->enable();
      ASSERT_FALSE(r) << c.app;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(launcher->registration_file().parent_path()));
    }
  }
}

TEST_F(LauncherTest, FileSystemFailuresCarryTheSystemText) {
  // A missing home folder is never created.
  auto homeless = make_xdg_launcher({.app_path = app_, .home = home_.path() / "gone"});
  auto r = homeless->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home_.path() / "gone"));

  // The autostart folder is a file: nothing can be written, and nothing counts as enabled.
  fs::create_directory(home_.path() / ".config");
  // A plain file where a folder is needed makes the path lookup fail with error 20. For the query
  // and for disable that means there is no entry, so they report off and success.
  touch(home_.path() / ".config/autostart");
  auto launcher = make_xdg_launcher(options());
  r = launcher->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(launcher->is_enabled(), false);
  EXPECT_TRUE(launcher->disable());

  // The entry's place is taken by a folder: it cannot be removed.
  fs::remove(home_.path() / ".config/autostart");
  // Makes a folder at the exact path of the entry, under a fresh autostart folder; the plain file
  // had to be removed first.
  fs::create_directories(launcher->registration_file());
  auto d = launcher->disable();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Is a directory (os error 21)");

  // A registration file whose state cannot be read is an error, not "off".
  fs::remove(launcher->registration_file());
  // A link that points to itself can never be resolved, so the status lookup fails with error 40,
  // the Linux number. That differs from a missing file, which would count as off.
  fs::create_symlink(launcher->registration_file(), launcher->registration_file());
  auto q = launcher->is_enabled();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "Too many levels of symbolic links (os error 40)");
}

// Without options the home is the temporary one and the app path is a fixed one for the plist and
// the running program for XDG. The refused enable relies on the test machine having no such app in
// /Applications.
TEST_F(LauncherTest, DefaultsAreTheSystemsFixedValues) {
  auto plist = make_plist_launcher();
  EXPECT_EQ(plist->app_path(), "/Applications/Ondrel.app");
  EXPECT_EQ(plist->registration_file(), home_.path() / "Library/LaunchAgents/Ondrel.plist");
  fs::create_directory(home_.path() / "Library");
  auto r = plist->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "app path doesn't exist: /Applications/Ondrel.app");

  auto xdg = make_xdg_launcher();
  EXPECT_EQ(xdg->app_path(), running_program());
  EXPECT_EQ(running_program(), fs::read_symlink("/proc/self/exe")) << "the test program itself";
  EXPECT_TRUE(running_program().is_absolute());
  EXPECT_TRUE(installed_binary().is_absolute());
  EXPECT_EQ(installed_binary().filename(), "ondrel");
  EXPECT_EQ(xdg->registration_file(), home_.path() / ".config/autostart/Ondrel.desktop");

#if defined(__APPLE__)
  EXPECT_EQ(make_launcher()->registration_file(), plist->registration_file());
#else
  EXPECT_EQ(make_launcher()->registration_file(), xdg->registration_file());
#endif
}

// What /proc/self/exe says of a program that was rebuilt while it runs.
TEST_F(LauncherTest, ProgramFromTheExeLink) {
  const fs::path rebuilt = home_.path() / "build" / "ondrel";
  // Neither this file nor its folder is created, which is what separates it from the rebuilt
  // program.
  const fs::path gone = home_.path() / "gone" / "ondrel";
  const fs::path odd = home_.path() / "odd" / "ondrel (deleted)";
  fs::create_directories(rebuilt.parent_path());
  fs::create_directories(odd.parent_path());
  touch(rebuilt);
  touch(odd);
  struct Case {
    fs::path link;
    fs::path expected;
  };
  const Case cases[] = {
      {rebuilt, rebuilt},
      {rebuilt.string() + " (deleted)", rebuilt},     // replaced on disk: the new build
      {gone.string() + " (deleted)", gone.string() + " (deleted)"},  // removed: left to the checks
      {odd, odd},                                      // a program whose name ends so
      {"relative/ondrel", "relative/ondrel"},
  };
  // The suffix is dropped only if the full name does not exist and the shortened one does. So
  // build/ondrel (deleted) becomes build/ondrel, while odd/ondrel (deleted) exists as named and
  // stays.
  for (const auto& c : cases) EXPECT_EQ(program_from_exe_link(c.link), c.expected) << c.link;

  // The unrepaired name is carried through to the launcher, whose existence check then refuses it
  // with the suffix still in the message.
  auto launcher = make_xdg_launcher({.app_path = program_from_exe_link(gone.string() + " (deleted)"), .home = home_.path()});
  auto refused = launcher->enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "app path doesn't exist: " + gone.string() + " (deleted)");
}

// A launcher is built after each change of the variable. The last one shows that config_home in
// the options wins even over an absolute variable; TearDown undoes the changes.
TEST_F(LauncherTest, XdgConfigHomeIsUsedOnlyWhenAbsolute) {
  const fs::path config = home_.path() / "cfg";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(make_xdg_launcher(options())->registration_file(), config / "autostart/Ondrel.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(make_xdg_launcher(options())->registration_file(), home_.path() / ".config/autostart/Ondrel.desktop");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(make_xdg_launcher({.app_path = app_, .home = home_.path(), .config_home = home_.path() / "x"})
                ->registration_file(),
            home_.path() / "x/autostart/Ondrel.desktop");
}

}  // namespace
}  // namespace ondrel::server::system
