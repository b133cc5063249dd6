/*
 * Drives the settings window through a headless platform and checks what the user would see:
 * creation, hiding on close, return from a hidden or minimised state, and the close rule while
 * quitting. The fixture's tests queue menu choices, closes and posted lambdas first; nothing takes
 * effect until the loop runs with the agent's callbacks. Results are read afterwards from the
 * platform's window state and from the recorded operations, so a check on a state in between needs
 * a lambda posted at that point. The close rule is tested without a loop.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/menu.h"
#include "shell_fixture.h"

namespace ondrel::app {
namespace {

// Records the platform's operations, so a test can tell a window shown again from one made anew.
struct Trace {
  // Held for appends and counts alike, since one test works the app from a second thread.
  std::mutex m;
  std::vector<std::string> ops;
  // The callable keeps a pointer to this Trace, so the Trace must stay in place and outlive the
  // platform that holds it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view op) {
      std::lock_guard lock(m);
      ops.emplace_back(op);
    };
  }
  int count(std::string_view op) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  // Runs `script` on the loop after the setup step, then ends the loop.
  void run(std::function<void()> script) {
    // The script goes in behind whatever the test posted earlier, and the exit request behind the
    // script, so the queued steps run before the loop ends.
    ASSERT_TRUE(platform_.post(std::move(script)));
    ASSERT_TRUE(platform_.post([this] { (void)platform_.request_exit(0); }));
    ASSERT_EQ(platform_.run(agent_callbacks(app_, services_, {"ondrel"})), 0);
  }

  // Declaration order matters: services_ uses home_ and ioc_, platform_ holds a sink into trace_,
  // and app_ takes platform_. Destruction runs in reverse, so each goes before what it was built
  // from.
  ondrel::testing::TempHome home_;
  boost::asio::io_context ioc_;
  SetupServices services_ = testing::services_under(home_.path(), ioc_);
  Trace trace_;
  HeadlessPlatform platform_{HeadlessOptions{.trace = trace_.sink()}};
  App app_{platform_};
};

TEST_F(SettingsWindowTest, FirstOpenCreatesTheWindowWithItsOptions) {
  run([this] { on_tray_menu_event(app_, "open"); });
  auto w = platform_.window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.title, "Ondrel");
  EXPECT_EQ(w->options.width, 480);
  EXPECT_EQ(w->options.height, 600);
  EXPECT_FALSE(w->options.resizable);
  EXPECT_TRUE(w->options.focused);
  EXPECT_EQ(w->options.background, (platform::Rgba{44, 44, 44, 255}));
  EXPECT_EQ(w->options.url, "ondrel-app://localhost/index.html");
  EXPECT_EQ(w->options.icon.width, 32u);
  EXPECT_EQ(w->options.icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(w->options.icon.rgba.size(), 4096u);
  // The platform serves the window's own scheme from the shell and asks it about navigation.
  EXPECT_EQ(w->options.page_scheme, "ondrel-app");
  ASSERT_TRUE(w->options.serve_page);
  auto logo = w->options.serve_page("ondrel-app://localhost/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->mime_type, "image/png");
  // The same file name under a foreign address gets no page.
  EXPECT_FALSE(w->options.serve_page("https://example.com/logo.png"));
  ASSERT_TRUE(w->options.decide_navigation);
  // The kind decides, not the address: the same link goes to the browser as a new window and is
  // refused in the main frame.
  EXPECT_EQ(w->options.decide_navigation("https://example.com/", platform::NavigationKind::NewWindow),
            platform::NavigationDecision::OpenInBrowser);
  EXPECT_EQ(w->options.decide_navigation("https://example.com/", platform::NavigationKind::MainFrame),
            platform::NavigationDecision::Refuse);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(platform_.activations(), 1);
}

TEST_F(SettingsWindowTest, ClosedOrMinimisedWindowIsBroughtBackNotRecreated) {
  ASSERT_TRUE(platform_.choose_menu_item("open"));
  ASSERT_TRUE(platform_.request_close("settings"));
  // Filled from inside the loop, because the later steps change the same window and the end state
  // would no longer show it hidden.
  std::optional<platform::HeadlessWindow> after_close;
  ASSERT_TRUE(platform_.post([&] { after_close = platform_.window("settings"); }));
  ASSERT_TRUE(platform_.choose_menu_item("open"));
  std::optional<platform::HeadlessWindow> after_reopen;
  ASSERT_TRUE(platform_.post([&] { after_reopen = platform_.window("settings"); }));
  ASSERT_TRUE(platform_.minimize("settings"));
  ASSERT_TRUE(platform_.choose_menu_item("open"));
  run([] {});

  ASSERT_TRUE(after_close);
  EXPECT_FALSE(after_close->visible);
  ASSERT_TRUE(after_reopen);
  EXPECT_TRUE(after_reopen->visible);
  EXPECT_TRUE(after_reopen->focused);
  auto w = platform_.window("settings");
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->visible);
  // Three opens share one creation, and minimising does not count as hiding, so the close accounts
  // for the single hide.
  EXPECT_EQ(trace_.count("create_window"), 1);
  EXPECT_EQ(trace_.count("hide_window"), 1);
}

TEST_F(SettingsWindowTest, FromAnotherThreadTheWindowComesUpWithoutActivatingTheAgent) {
  ASSERT_TRUE(platform_.post([this] {
    // The loop thread waits in join(), so on_second_instance must hand over its work and return;
    // if it waited for the loop, neither thread could go on.
    std::thread([this] { on_second_instance(app_, {"ondrel", "--whatever"}, "/nowhere"); }).join();
    // Behind the window work the worker handed to the loop.
    (void)platform_.post([this] { (void)platform_.request_exit(0); });
  }));
  ASSERT_EQ(platform_.run(agent_callbacks(app_, services_, {"ondrel"})), 0);
  EXPECT_TRUE(platform_.has_window("settings"));
  EXPECT_EQ(platform_.activations(), 0);
}

TEST_F(SettingsWindowTest, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
  ASSERT_TRUE(platform_.reopen());
  // Starts empty, so a lambda that did not run is told apart from one that found no window.
  std::optional<bool> created_by_reopen;
  ASSERT_TRUE(platform_.post([&] { created_by_reopen = platform_.has_window("settings"); }));
  ASSERT_TRUE(platform_.reopen());
  ASSERT_TRUE(platform_.request_close("settings"));
  ASSERT_TRUE(platform_.reopen());
  run([] {});
  EXPECT_EQ(created_by_reopen, true);
  EXPECT_TRUE(platform_.window("settings")->visible);
  // The first reopen creates, the second finds a visible window, and the third shows the one
  // hidden by the close: one creation, one show.
  EXPECT_EQ(trace_.count("create_window"), 1);
  EXPECT_EQ(trace_.count("show_window"), 1);  // the visible window was left alone
}

TEST(WindowEventRule, CloseIsVetoedAndHiddenUnlessQuitting) {
  enum class Flag { unregistered, false_, true_ };
  struct Case {
    Flag flag;
    WindowEventKind kind;
    CloseResponse expected;
    bool hidden;
  };
  // A missing quit flag counts as not quitting, and an event other than a close request is allowed
  // without touching the window.
  const Case cases[] = {
      {Flag::unregistered, WindowEventKind::close_requested, CloseResponse::veto, true},
      {Flag::false_, WindowEventKind::close_requested, CloseResponse::veto, true},
      {Flag::true_, WindowEventKind::close_requested, CloseResponse::allow, false},
      {Flag::false_, WindowEventKind::other, CloseResponse::allow, false},
  };
  for (const Case& c : cases) {
    // The flag counts in tens, so a failure in a true_ row is traced as 20 plus the kind's value.
    SCOPED_TRACE(static_cast<int>(c.flag) * 10 + static_cast<int>(c.kind));
    // Fresh for each row, so a flag registered or a window hidden by one row cannot reach the
    // next.
    HeadlessPlatform platform;
    App app(platform);
    ASSERT_TRUE(platform.create_window(settings_window_options()));
    if (c.flag != Flag::unregistered) app.register_quit_flag();
    if (c.flag == Flag::true_) app.quit_flag()->set();
    EXPECT_EQ(on_window_event(app, WindowEvent{"settings", c.kind}), c.expected);
    EXPECT_EQ(platform.window("settings")->visible, !c.hidden);
  }
}

}  // namespace
}  // namespace ondrel::app
