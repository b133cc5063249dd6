/*
 * Checks the agent's setup step: the order of its parts, what it leaves on disk and in the app,
 * and how a failing tray icon ends the agent. Where a part is to be recorded or intercepted, a
 * test replaces that function member of the services before running the setup. The tray failure
 * test goes through the platform's loop, since it looks at the exit status and the printed
 * message. The last tests cover icon decoding and the log file, whose open state is shared by the
 * whole process.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "app/tray_icon.h"
#include "core/files.h"
#include "core/log.h"
#include "shell_fixture.h"

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;

// One list takes both the service callbacks and the platform's own operations, so their relative
// order can be compared. add() locks, so it may be called from several threads; the tests read
// events without the lock, after run_setup has returned.
struct Trace {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
};

// The agent's shell state as seen at one moment: which of the setup step's registrations
// already exist.
std::string registrations(App& app) {
  // The result is appended to a step's name: plain "log" means neither registration existed at
  // that moment, "login_item+deep_link+quit_flag" means both did.
  std::string s;
  if (app.has_deep_link_listener()) s += "+deep_link";
  if (app.quit_flag() != nullptr) s += "+quit_flag";
  return s;
}

class SetupStepTest : public ::testing::Test {
 protected:
  // The open log belongs to the whole process. Closing it on both sides keeps a test from writing
  // into the log of another, and TearDown does so before home_ is destroyed.
  void SetUp() override { core::close_log_file(); }
  void TearDown() override { core::close_log_file(); }

  ondrel::testing::TempHome home_;
  boost::asio::io_context ioc_;
};

TEST_F(SetupStepTest, RunsItsStepsInOrderAndHandsTheStoresToTheServer) {
  Trace trace;
  HeadlessPlatform platform(HeadlessOptions{.trace = [&](std::string_view op) { trace.add(std::string(op)); }});
  App app(platform);
  // The real services do the work behind the wrappers in s, so the test sees both the order of the
  // steps and their effects on disk. The startup task, the leftover removal and the server are
  // recorded but not carried out.
  SetupServices real = testing::services_under(home_.path(), ioc_);
  SetupServices s;
  s.open_log = [&] {
    trace.add("log" + registrations(app));
    real.open_log();
  };
  s.start_at_login = [&] {
    trace.add("login_item" + registrations(app));
    real.start_at_login();
  };
  s.register_link_handler = [&] {
    trace.add("link_handler");
    real.register_link_handler();
  };
  s.spawn_startup_task = [&] { trace.add("startup_task"); };
  // Receives how many temporaries the job store removed, so it has to come after make_job_store;
  // the one file made below gives "leftovers 1".
  s.remove_leftovers = [&](std::size_t job_temporaries) {
    trace.add("leftovers " + std::to_string(job_temporaries));
  };
  s.make_job_store = [&](bool remove_leftovers) {
    trace.add(remove_leftovers ? "job_store removing leftovers" : "job_store");
    return real.make_job_store(remove_leftovers);
  };
  s.make_setup_store = [&] {
    trace.add("setup_store");
    return real.make_setup_store();
  };
  s.make_settings_store = [&] {
    trace.add("settings_store");
    return real.make_settings_store();
  };
  std::optional<fs::path> served_jobs_dir, served_settings;
  // Takes the stores by value and keeps just the paths of two of them, which shows where the
  // server's data would live.
  s.spawn_server = [&](jobs::JobStore jobs, cli::setup::SetupStore, settings::SettingsStore settings) {
    trace.add("server");
    served_jobs_dir = jobs.jobs_dir();
    served_settings = settings.path();
  };

  // What a write cut short by an ended agent left: the job store removes it as it reads.
  const fs::path temporary = home_.path() / ".ondrel" / "jobs" / "j.json.tmp.7.0";
  ASSERT_TRUE(core::create_dirs(temporary.parent_path(), 0700));
  ASSERT_TRUE(core::write_file_atomic(temporary, "half a write", 0600));
  ASSERT_TRUE(run_setup(app, s));

  EXPECT_FALSE(fs::exists(temporary));
  // The log comes first, so later steps can report to it, and the server last, once its three
  // stores exist. Both registrations happen between the log and the login item.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"log", "accessory_policy", "login_item+deep_link+quit_flag",
                                                     "link_handler", "tray_icon", "startup_task", "job_store removing leftovers",
                                                     "leftovers 1", "setup_store",
                                                     "settings_store", "server"}));
  EXPECT_TRUE(platform.accessory_policy());
  EXPECT_FALSE(app.quit_flag()->get());
  EXPECT_EQ(served_jobs_dir, home_.path() / ".ondrel" / "jobs");
  EXPECT_EQ(served_settings, home_.path() / ".ondrel" / "settings.json");
  // No settings file: start at login counts as on and the login item was made.
  EXPECT_TRUE(fs::exists(home_.path() / ".config" / "autostart" / "Ondrel.desktop"));
  // No handler of "ondrel:" links anywhere: the running program became it.
  EXPECT_TRUE(fs::exists(home_.path() / ".local/share/applications/ondrel.desktop"));
  // The log is open.
  core::log_warn("probe");
  auto log = core::read_file(home_.path() / ".ondrel" / "logs" / "ondrel.log");
  ASSERT_TRUE(log);
  // regex_match has to cover the whole file, so the probe must be the single line in it: this
  // setup logged nothing itself.
  EXPECT_TRUE(std::regex_match(*log, std::regex(R"(\d\d:\d\d:\d\d \[WARN\] probe\n)"))) << *log;
}

// An agent that does not hold the single-instance lock has no leftover removal: the job folder's
// temporaries may be another agent's writes in progress.
TEST_F(SetupStepTest, WithoutLeftoverRemovalTheJobStoreLeavesTheTemporaries) {
  HeadlessPlatform platform;
  App app(platform);
  SetupServices s = testing::services_under(home_.path(), ioc_);
  // Clearing this one member must be enough: run_setup then has the job store keep the temporaries
  // it finds.
  s.remove_leftovers = nullptr;
  const fs::path jobs = home_.path() / ".ondrel" / "jobs";
  ASSERT_TRUE(core::create_dirs(jobs, 0700));
  ASSERT_TRUE(core::write_file_atomic(jobs / "j.json.tmp.7.0", "being written", 0600));
  ASSERT_TRUE(core::write_file_atomic(jobs / "j.json", R"({"job_id":"j","project_id":"p","cli":"c","status":"complete"})",
                                      0600));
  std::optional<bool> job_found;
  s.spawn_server = [&](jobs::JobStore store, cli::setup::SetupStore, settings::SettingsStore) {
    job_found = store.get_job("j").has_value();
  };
  ASSERT_TRUE(run_setup(app, s));
  EXPECT_EQ(core::read_file(jobs / "j.json.tmp.7.0").value_or(""), "being written");
  EXPECT_EQ(job_found, true);
}

// The window is the only way in where nothing shows the tray: it opens once, when the rest is
// set up, and the log says why; with a tray host nothing opens.
TEST_F(SetupStepTest, TheSettingsWindowOpensAtStartOnlyWithoutATrayHost) {
  for (bool no_host : {true, false}) {
    SCOPED_TRACE(no_host ? "no tray host" : "a tray host");
    Trace trace;
    HeadlessPlatform platform(HeadlessOptions{.tray_has_no_host = no_host,
                                              .trace = [&](std::string_view op) { trace.add(std::string(op)); }});
    App app(platform);
    const fs::path log_file = home_.path() / ".ondrel" / "logs" / "ondrel.log";
    // Both passes share one home. Without the removal, the notice logged in the first pass would
    // still be found in the second, where it must be absent.
    fs::remove(log_file);
    ASSERT_TRUE(run_setup(app, testing::services_under(home_.path(), ioc_)));
    auto window = platform.window("settings");
    EXPECT_EQ(window.has_value(), no_host);
    const std::string log = core::read_file(log_file).value_or("");
    EXPECT_EQ(log.find(std::string("[INFO] ") + std::string(kNoTrayHostNotice) + "\n") != std::string::npos, no_host)
        << log;
    if (no_host) {
      ASSERT_TRUE(window);
      EXPECT_TRUE(window->visible);
      EXPECT_EQ(std::count(trace.events.begin(), trace.events.end(), "create_window"), 1);
      EXPECT_EQ(trace.events.back(), "create_window") << "the window comes last, after the server";
    }
    // Closed here so the next pass starts with a new file; an open one would go on taking lines
    // after its removal.
    core::close_log_file();
  }
}

TEST_F(SetupStepTest, TrayIconCarriesTheCompiledInImageAndTheTwoItemMenu) {
  HeadlessPlatform platform;
  App app(platform);
  ASSERT_TRUE(run_setup(app, testing::services_under(home_.path(), ioc_)));
  auto tray = platform.tray_icon();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "ondrel-tray");
  EXPECT_TRUE(tray->template_image);
  EXPECT_EQ(tray->image.width, 32u);
  EXPECT_EQ(tray->image.height, 32u);
  ASSERT_EQ(tray->image.rgba.size(), 32u * 32u * 4u);
  // Black on transparent: every pixel is black, with both opaque and clear ones.
  bool opaque = false, clear = false;
  for (std::size_t i = 0; i < tray->image.rgba.size(); i += 4) {
    // The OR of the three colour bytes is 0 exactly when each of them is 0; alpha, the fourth
    // byte, is looked at separately.
    EXPECT_EQ(tray->image.rgba[i] | tray->image.rgba[i + 1] | tray->image.rgba[i + 2], 0);
    opaque = opaque || tray->image.rgba[i + 3] == 255;
    clear = clear || tray->image.rgba[i + 3] == 0;
  }
  EXPECT_TRUE(opaque && clear);
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].label, "Open Ondrel");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].label, "Quit");
  EXPECT_TRUE(tray->on_menu_event);
  // The same shape for desktops without template images: white and black.
  EXPECT_EQ(tray->svg_light, tray_icon_svg("#ffffff"));
  EXPECT_EQ(tray->svg_dark, tray_icon_svg("#000000"));
  EXPECT_NE(tray->svg_dark.find("<g fill=\"#000000\">"), std::string::npos) << tray->svg_dark;
}

// A desktop that refuses the tray icon.
class NoTrayPlatform : public HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  std::expected<void, std::string> create_tray_icon(platform::TrayIcon) override {
    return std::unexpected(std::string("no tray on this desktop"));
  }
};

TEST_F(SetupStepTest, TrayFailureIsFatalAndStopsTheLaterSteps) {
  NoTrayPlatform platform;
  App app(platform);
  // Set by two steps that follow the tray icon in the setup order; it must stay false.
  bool later_step_ran = false;
  SetupServices s = testing::services_under(home_.path(), ioc_);
  s.spawn_startup_task = [&] { later_step_ran = true; };
  s.make_job_store = [&](bool) {
    later_step_ran = true;
    return jobs::JobStore();
  };
  ::testing::internal::CaptureStderr();
  int status = platform.run(agent_callbacks(app, s, {"ondrel"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, "Failed to setup app: no tray on this desktop\n");
  EXPECT_FALSE(later_step_ran);
  EXPECT_FALSE(fs::exists(home_.path() / ".ondrel" / "jobs"));
}

TEST_F(SetupStepTest, CompiledInIconDecodesAndBrokenPngIsAnError) {
  auto png = tray_icon_png();
  ASSERT_TRUE(decode_png_rgba(png));
  // The PNG signature and header chunk take 8 + 25 = 33 bytes, so a cut at 40 ends 7 bytes into
  // the next chunk: the start looks like a PNG and the image data is missing.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  auto broken = decode_png_rgba(cut);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("icon image: ")) << broken.error();
}

TEST_F(SetupStepTest, LogFileCasesNeverStopTheAgent) {
  const fs::path ondrel = home_.path() / ".ondrel";
  const fs::path log = ondrel / "logs" / "ondrel.log";
  {
    SCOPED_TRACE("HOME unset: nothing is written anywhere");
    std::string saved = home_.path().string();
    ::unsetenv("HOME");
    // open_agent_log takes no path and finds the folder through HOME, so HOME is restored before
    // the next blocks use it.
    open_agent_log();
    core::log_info("nowhere");
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(fs::exists(ondrel));
  }
  {
    SCOPED_TRACE("the log folder's place is taken by a file: logging stays off");
    fs::create_directories(ondrel);
    ASSERT_TRUE(core::write_file_atomic(ondrel / "logs", "not a folder", 0600));
    open_agent_log();
    core::log_info("lost");
    EXPECT_EQ(core::read_file(ondrel / "logs").value_or(""), "not a folder");
    fs::remove(ondrel / "logs");
  }
  {
    SCOPED_TRACE("an existing log is appended to, never truncated");
    fs::create_directories(log.parent_path());
    ASSERT_TRUE(core::write_file_atomic(log, "earlier line\n", 0644));
    open_agent_log();
    core::log_error("next");
    auto text = core::read_file(log).value_or("");
    EXPECT_TRUE(std::regex_match(text, std::regex("earlier line\n\\d\\d:\\d\\d:\\d\\d \\[ERROR\\] next\n"))) << text;
  }
}

TEST_F(SetupStepTest, LogLinesFromManyThreadsStayWhole) {
  open_agent_log();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) core::log_info("[test] thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  auto text = core::read_file(home_.path() / ".ondrel" / "logs" / "ondrel.log").value_or("");
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  // One digit is enough for threads 0 to 7. A line torn or mixed with another does not match, and
  // a lost one shows in the count: 8 threads * 200 lines = 1600.
  const std::regex form(R"(\d\d:\d\d:\d\d \[INFO\] \[test\] thread \d line \d+)");
  while (std::getline(lines, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, form)) << line;
  }
  EXPECT_EQ(n, 1600);
}

}  // namespace
}  // namespace ondrel::app
