/*
 * Checks the tray menu's events and how quitting works with the event loop and with window closes.
 * Menu choices, posted checks and close requests are queued before run() and handled in that
 * order, after setup has registered the quit flag. A confirmed quit sets the flag and ends the
 * loop, and a set flag lets a window really close; otherwise a close request hides the window.
 * Distinct exit codes show which request ended the loop.
 */
#include "app/menu.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/window.h"
#include "core/files.h"
#include "core/log.h"
#include "shell_fixture.h"

namespace ondrel::app {
namespace {

const WindowEvent kClose{"settings", WindowEventKind::close_requested};

class QuitTest : public ::testing::Test {
 protected:
  ondrel::testing::TempHome home_;
  boost::asio::io_context ioc_;
  SetupServices services_ = testing::services_under(home_.path(), ioc_);
};

TEST_F(QuitTest, ConfirmedQuitEndsTheLoopWithStatusZeroAndStopsVetoingCloses) {
  HeadlessPlatform platform(HeadlessOptions{.answer_dialog = testing::always_quit});
  App app(platform);
  ASSERT_TRUE(platform.choose_menu_item("open"));
  ASSERT_TRUE(platform.choose_menu_item("quit"));
  // Never reached: the confirmed quit ends the loop first.
  ASSERT_TRUE(platform.post([&] { (void)platform.request_exit(99); }));

  EXPECT_EQ(platform.run(agent_callbacks(app, services_, {"ondrel"})), 0);

  // Null until setup registers the flag, so this is checked before it is dereferenced.
  ASSERT_NE(app.quit_flag(), nullptr);
  EXPECT_TRUE(app.quit_flag()->get());
  auto dialogs = platform.dialogs_shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Quit");
  EXPECT_EQ(dialogs[0].message, "Ondrel must be running to use it in Figma.\n\nAre you sure you want to quit?");
  EXPECT_EQ(dialogs[0].kind, platform::DialogKind::warning);
  EXPECT_EQ(dialogs[0].confirm_label, "Quit");
  EXPECT_EQ(dialogs[0].cancel_label, "Cancel");
  // The window that was open closes for real now.
  EXPECT_EQ(on_window_event(app, kClose), CloseResponse::allow);
  EXPECT_TRUE(platform.window("settings")->visible);
}

TEST_F(QuitTest, CancelledOrDismissedQuitLeavesTheAgentRunning) {
  struct Case {
    const char* name;
    std::function<bool(const platform::ConfirmDialog&)> answer;
  };
  // An empty function means the dialog gets no answer, which must count as a cancel.
  for (const Case& c : {Case{"cancel", testing::always_cancel}, Case{"no answer", nullptr}}) {
    SCOPED_TRACE(c.name);
    HeadlessPlatform platform(HeadlessOptions{.answer_dialog = c.answer});
    App app(platform);
    // Stays empty if the posted check never runs, and an empty optional does not equal false, so
    // the comparison below would fail.
    std::optional<bool> flag_after_cancel;
    ASSERT_TRUE(platform.choose_menu_item("open"));
    ASSERT_TRUE(platform.choose_menu_item("quit"));
    ASSERT_TRUE(platform.post([&] { flag_after_cancel = app.quit_flag()->get(); }));
    ASSERT_TRUE(platform.request_close("settings"));
    ASSERT_TRUE(platform.post([&] { (void)platform.request_exit(42); }));

    // 42: the loop only ended on the later request, so it was still running after "Cancel".
    EXPECT_EQ(platform.run(agent_callbacks(app, services_, {"ondrel"})), 42);
    EXPECT_EQ(platform.dialogs_shown().size(), 1u);
    EXPECT_EQ(flag_after_cancel, false);
    auto window = platform.window("settings");
    ASSERT_TRUE(window) << "the close was vetoed";
    EXPECT_FALSE(window->visible);
  }
}

TEST_F(QuitTest, UnknownMenuIdsAreIgnored) {
  HeadlessPlatform platform(HeadlessOptions{.answer_dialog = testing::always_quit});
  App app(platform);
  // Ids match exactly: case counts, and so does the trailing space in "open ".
  for (const char* id : {"Quit", "QUIT", "open ", "", "settings"}) ASSERT_TRUE(platform.choose_menu_item(id));
  ASSERT_TRUE(platform.post([&] { (void)platform.request_exit(7); }));
  EXPECT_EQ(platform.run(agent_callbacks(app, services_, {"ondrel"})), 7);
  EXPECT_TRUE(platform.dialogs_shown().empty());
  EXPECT_FALSE(platform.has_window("settings"));
  EXPECT_FALSE(app.quit_flag()->get());
}

TEST(QuitWithoutLoop, ExitThatCannotReachTheLoopIsLoggedAndStillEndsWithStatusZero) {
  ondrel::testing::TempHome home;
  auto log = home.path() / "ondrel.log";
  // The statement runs in a child process, so its exit does not end the test run. Status 0 must
  // come from the handler: had it returned, the child would end with 3. The quit flag is
  // registered by hand because run({}) has no setup callback to do it.
  EXPECT_EXIT(
      {
        core::open_log_file(log);
        HeadlessPlatform platform(HeadlessOptions{.answer_dialog = testing::always_quit});
        App app(platform);
        app.register_quit_flag();
        (void)platform.request_exit(5);
        (void)platform.run({});  // the loop has ended: exit requests cannot reach it
        on_tray_menu_event(app, "quit");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  // The child wrote this file; it is read here in the parent.
  auto text = core::read_file(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" [ERROR] failed to exit: the event loop has ended\n"), std::string::npos) << *text;
}

}  // namespace
}  // namespace ondrel::app
