/*
 * Exercises the registration of the ondrel link scheme with desktop files, on a small imitation of
 * a Linux desktop under a temporary home. ensure_link_handler looks for a handler that works, and
 * if there is none writes an entry for the given program and makes it the user's default. Its
 * result has three outcomes: true for registered, false for left alone, or an error.
 * link_handler_entry answers which entry currently handles the scheme, and the tests use it to
 * confirm what the files say.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "server/system/launcher.h"
#include "support/temp_home.h"

namespace ondrel::server::system {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

// Creates the missing parent folders first, then sets the permissions exactly, whatever the umask
// was. Programs are written with owner_all, which makes them executable; lists and entries keep
// the read and write default.
void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A short entry without Comment, Icon or Terminal lines. Its Exec value is taken as it stands, so
// the caller does the quoting.
std::string entry_starting(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=" + exec + "\nMimeType=x-scheme-handler/ondrel;\n";
}

// A home with the user's folders and one system data folder, and a program of this build.
class LinkHandlerTest : public ::testing::Test {
 protected:
  // Two programs stand ready: one to be registered, and one in the bin folder that serves as PATH,
  // playing a copy installed earlier.
  void SetUp() override {
    program_ = home() / "build" / "ondrel";
    write(program_, "#!/bin/sh\n", fs::perms::owner_all);
    write(home() / "bin" / "ondrel-installed", "#!/bin/sh\n", fs::perms::owner_all);
  }
  fs::path home() const { return home_.path(); }
  fs::path user_entry() const { return home() / ".local/share/applications/ondrel.desktop"; }
  fs::path user_list() const { return home() / ".config/mimeapps.list"; }
  fs::path system_apps() const { return home() / "usr/share/applications"; }
  // Points the lookup folders and PATH into the temporary home, so handlers installed on the test
  // machine play no part. It reads program_ at each call, so a test may change the program first.
  LinkHandlerOptions options() const {
    return LinkHandlerOptions{.app_path = program_,
                              .home = home(),
                              .config_home = home() / ".config",
                              .data_home = home() / ".local/share",
                              .config_dirs = std::vector<fs::path>{home() / "etc/xdg"},
                              .data_dirs = std::vector<fs::path>{home() / "usr/share"},
                              .path = (home() / "bin").string(),
                              .icon = "ondrel"};
  }

  testing::TempHome home_;
  fs::path program_;
};

TEST_F(LinkHandlerTest, WithNoHandlerTheRunningProgramBecomesTheDefault) {
  // No value means that nothing handles the scheme, which is the starting point for the
  // registration below.
  EXPECT_EQ(link_handler_entry(options()), std::nullopt);
  ASSERT_EQ(ensure_link_handler(options()), true);
  EXPECT_EQ(read(user_entry()),
            "[Desktop Entry]\nType=Application\nName=Ondrel\nComment=Local agent for the Ondrel Figma plugin\nExec=" +
                program_.string() + " %u\nIcon=ondrel\nTerminal=false\nMimeType=x-scheme-handler/ondrel;\n");
  EXPECT_EQ(read(user_list()), "[Default Applications]\nx-scheme-handler/ondrel=ondrel.desktop\n");
  // The lookup now follows the default list to the new entry. That same finding is what makes the
  // second call return false.
  EXPECT_EQ(link_handler_entry(options()), user_entry());
  // Once registered, a second start changes nothing.
  EXPECT_EQ(ensure_link_handler(options()), false);
}

// A path with a character the Exec rules reserve is quoted, and still found to exist.
TEST_F(LinkHandlerTest, AProgramPathWithASpaceIsQuoted) {
  // Must be set before options() is called, as the path is copied into the result.
  program_ = home() / "my build" / "ondrel";
  write(program_, "#!/bin/sh\n", fs::perms::owner_all);
  ASSERT_EQ(ensure_link_handler(options()), true);
  EXPECT_NE(read(user_entry()).find("\nExec=\"" + program_.string() + "\" %u\n"), std::string::npos) << read(user_entry());
  // Finding the program again requires undoing the quotes: taken literally, the quoted text would
  // name no file and the entry would be replaced at each start.
  EXPECT_EQ(ensure_link_handler(options()), false) << "the quoted program is found";
}

// Run where it was built, the entry shows the checkout's icon file.
TEST_F(LinkHandlerTest, ByDefaultTheEntryCarriesTheCheckoutsIcon) {
  LinkHandlerOptions o = options();
  // An unset icon asks for the built-in choice, whereas the other tests fix it to a plain name.
  o.icon.reset();
  ASSERT_EQ(ensure_link_handler(o), true);
  const std::string text = read(user_entry());
  const auto at = text.find("\nIcon=");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched text is six characters long, newline included, so the value starts at at + 6.
  // With at at 100 and the next newline at 130, the length is 130 - 100 - 6 = 24. The second
  // search starts at at + 1 to step over the newline that was matched.
  const std::string icon = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  EXPECT_TRUE(icon.ends_with("/icons/128x128.png")) << icon;
  EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
}

// What the user's list held before stays, the scheme's old default line included only once.
TEST_F(LinkHandlerTest, TheUsersOtherDefaultsAndGroupsAreKept) {
  // The old default names gone.desktop, for which there is no entry, so a registration is due. Its
  // line is dropped and the new one goes directly under the group header, while the other lines
  // keep their order.
  write(user_list(),
        "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\nx-scheme-handler/https=b.desktop\n"
        "x-scheme-handler/ondrel=gone.desktop\ntext/html=b.desktop\n");
  ASSERT_EQ(ensure_link_handler(options()), true);
  EXPECT_EQ(read(user_list()),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/ondrel=ondrel.desktop\nx-scheme-handler/https=b.desktop\ntext/html=b.desktop\n");
}

// One desktop state: a list that names a handler, the entry and its Exec value, and whether the
// registration should take over.
struct ExistingHandler {
  std::string name;
  std::string list;         // file under the home, "" for none
  std::string list_text;
  std::string entry;        // file under the home
  std::string exec;
  bool replaced;
};

TEST_F(LinkHandlerTest, AWorkingHandlerStaysAndABrokenOneIsReplaced) {
  // The cases vary both where the handler is named and whether it works. An Exec value with a full
  // path is checked as a file, while a bare command such as ondrel-installed is looked up in the
  // bin folder. In the last case the command exists, yet no list leads to its entry, so it does
  // not count.
  const ExistingHandler cases[] = {
      // An installed copy, registered by the system's desktop database.
      {"installed, in the database", "usr/share/applications/mimeinfo.cache",
       "[MIME Cache]\nx-scheme-handler/ondrel=ondrel.desktop;\n", "usr/share/applications/ondrel.desktop",
       "\"" + (home() / "bin/ondrel-installed").string() + "\" %u", false},
      {"installed, a system default naming a command on PATH", "etc/xdg/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/ondrel=other.desktop;\n", "usr/share/applications/other.desktop",
       "ondrel-installed %u", false},
      // Installed once and removed since: the entry starts a program that is gone.
      {"the program is gone", "usr/share/applications/mimeinfo.cache",
       "[MIME Cache]\nx-scheme-handler/ondrel=ondrel.desktop;\n", "usr/share/applications/ondrel.desktop",
       "\"" + (home() / "gone/ondrel").string() + "\" %u", true},
      {"the user's default names a command that is not on PATH", ".config/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/ondrel=old.desktop\n", ".local/share/applications/old.desktop",
       "ondrel-removed %u", true},
      // The default names an entry that does not exist, and the entry there is in no database.
      {"a stale default and an unregistered entry", ".config/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/ondrel=missing.desktop\n", "usr/share/applications/ondrel.desktop",
       "ondrel-installed %u", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the four folders that hold desktop files are cleared each
    // round. The bin and build folders stay, since the programs are needed throughout.
    fs::remove_all(home() / ".config");
    fs::remove_all(home() / ".local");
    fs::remove_all(home() / "etc");
    fs::remove_all(home() / "usr");
    write(home() / c.list, c.list_text);
    write(home() / c.entry, entry_starting(c.exec));
    auto registered = ensure_link_handler(options());
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(*registered, c.replaced);
    // Compares both ways: a takeover needs a user entry naming this program, and without one there
    // must be no such entry.
    EXPECT_EQ(fs::exists(user_entry()) && read(user_entry()).find(program_.string()) != std::string::npos, c.replaced);
    if (c.replaced) {
      EXPECT_EQ(link_handler_entry(options()), user_entry());
    }
    // A replaced handler is overridden from the user's own folder and list, not edited, so its
    // text must be the same as before.
    EXPECT_EQ(read(home() / c.entry), entry_starting(c.exec)) << "another entry is never touched";
  }
}

TEST_F(LinkHandlerTest, AListThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(user_list());  // a folder where the file should be
  auto registered = ensure_link_handler(options());
  // Tests for an error, not for the value false: a result that holds false would convert to true
  // here and fail the check.
  EXPECT_FALSE(registered);
  EXPECT_TRUE(fs::is_directory(user_list()));
}

}  // namespace
}  // namespace ondrel::server::system
