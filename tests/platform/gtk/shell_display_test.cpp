// The agent on a desktop: its tray menu read and clicked through the exported menu, the
// settings window as the window manager and the screen show it, the quit question answered
// with the keyboard, second launches and "ondrel:" links, the tray icon as a StatusNotifier
// host and an XEmbed tray show it, and the places where the desktop is incomplete (no tray
// host, no session bus, no display).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/tray_icon.h"
#include "server/system/launcher.h"
#include "desktop.h"
#include "support/private_network.h"
#include "support/temp_home.h"
#include "support/test_environment.h"
#include "tray_bus.h"
#include "x_client.h"
#include "xembed_tray.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondrel::testing::display {
namespace {

namespace fs = std::filesystem;

constexpr Pixel kBackground{0x2c, 0x2c, 0x2c};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process has a shared library whose file name starts with `prefix` mapped.
bool maps_library(pid_t pid, const std::string& prefix) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The web view's libraries: WebKitGTK, its JavaScript engine, its media framework.
bool maps_web_view(pid_t pid) {
  return maps_library(pid, "libwebkit2gtk") || maps_library(pid, "libjavascriptcoregtk") ||
         maps_library(pid, "libgst");
}

double luminance(Pixel p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; }

// The pixels of the capture whose brightness stands apart from `panel`'s by at least a
// third of the whole range: what a user sees of an icon on that panel.
int contrasting_pixels(const Screenshot& shot, Pixel panel) {
  int n = 0;
  for (const auto& p : shot.pixels) n += std::abs(luminance(p) - luminance(panel)) >= 255.0 / 3 ? 1 : 0;
  return n;
}

// Keeps a capture for a person to look at, under the build's folder.
void keep_screenshot(const Screenshot& shot, const std::string& name) {
  const fs::path folder = fs::path(ONDREL_BUILD_DIR) / "test-screenshots";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(folder / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  for (const auto& p : shot.pixels) out << p.r << p.g << p.b;
}

class ShellDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!private_network_missing()) desktop_ = new Desktop();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ONDREL_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(desktop_->error().empty()) << desktop_->error();
    x_ = std::make_unique<XClient>(desktop_->display());
    ASSERT_TRUE(x_->ok());
    bus_ = std::make_unique<TrayBus>(desktop_->bus_address());
    ASSERT_TRUE(bus_->ok());
    // A panel's watcher, as on most desktops; the tests of a desktop without one end it.
    watcher_ = std::make_unique<StatusNotifierWatcher>(desktop_->bus_address());
    ASSERT_TRUE(watcher_->ok());
  }

  // The agent, started and on the bus with its tray icon.
  std::unique_ptr<Agent> start_agent(const std::vector<std::string>& args = {},
                                     std::vector<std::string> overrides = {}) {
    auto agent = std::make_unique<Agent>(desktop_, home_.path(), std::move(overrides));
    agent->start(args);
    EXPECT_TRUE(eventually([&] { return (item_ = bus_->find_item(agent->process().pid())).has_value(); }, 15s))
        << "the tray icon never appeared on the bus\n"
        << agent->log();
    return agent;
  }

  // The id under which the exported menu lists `label`.
  int entry(const std::string& label) {
    auto entries = bus_->menu(item_.value());
    if (entries) {
      for (const auto& e : *entries) {
        if (e.label == label) return e.id;
      }
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }

  std::optional<XWindow> wait_for_window(const std::string& title, std::chrono::milliseconds timeout = 15s) {
    std::optional<XWindow> w;
    eventually([&] { return (w = x_->window_titled(title)).has_value() && x_->viewable(*w); }, timeout);
    return w;
  }

  // Waits until the page has drawn its content on the window's background.
  bool wait_for_page(XWindow window, std::optional<Screenshot>& shot) {
    return eventually(
        [&] {
          shot = x_->screenshot(window);
          return shot && shot->at(0, 0) == kBackground && shot->at(479, 599) == kBackground &&
                 shot->share_of(kBackground) > 0.6 && shot->share_of(kBackground) < 0.99;
        },
        20s);
  }

  // Presses `key` in the window, as a user would after clicking into it.
  void press_in(XWindow w, const std::string& key) {
    x_->activate(w);
    ASSERT_TRUE(eventually([&] { return x_->active_window() == w; }, 5s));
    auto env = clean_environment({"DISPLAY=" + desktop_->display()});
    auto xdotool = Process::start({"xdotool", "key", "--clearmodifiers", key}, env);
    ASSERT_TRUE(xdotool.started()) << "xdotool missing (run scripts/install-deps.sh)";
    ASSERT_EQ(xdotool.wait_for(10s), 0);
  }

  static Desktop* desktop_;
  TempHome home_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<TrayBus> bus_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  std::optional<TrayItem> item_;
};

Desktop* ShellDisplay::desktop_ = nullptr;

TEST_F(ShellDisplay, WithAStatusNotifierHostTheWindowOpensOnlyWhenAskedFor) {
  // A panel's watcher holds its name on this bus: the icon is reachable, so nothing opens.
  auto agent = start_agent();
  ASSERT_TRUE(item_);
  EXPECT_EQ(item_->id, "ondrel-tray");
  // Dark or light by the desktop's scheme; this one asks for neither, so the dark shape.
  EXPECT_EQ(item_->icon_name, "ondrel-tray-dark-symbolic");
  for (const char* variant : {"ondrel-tray-light-symbolic.svg", "ondrel-tray-dark-symbolic.svg"}) {
    SCOPED_TRACE(variant);
    const std::string svg = read_text(fs::path(item_->icon_theme_path) / variant);
    EXPECT_TRUE(svg.starts_with("<svg ")) << svg;
    EXPECT_EQ(read_text(fs::path(item_->icon_theme_path) / "hicolor/scalable/status" / variant), svg);
  }

  EXPECT_TRUE(eventually([&] { return watcher_->registered() > 0; }, 10s)) << "the item registered with the host";

  auto entries = bus_->menu(item_.value());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].label, "Open Ondrel");
  EXPECT_EQ((*entries)[1].label, "Quit");
  EXPECT_FALSE(eventually([&] { return x_->window_titled("Ondrel").has_value(); }, 2s))
      << "the window opens only when asked for";
  const pid_t pid = agent->process().pid();
  EXPECT_TRUE(maps_library(pid, "libgtk-3"));
  EXPECT_FALSE(maps_web_view(pid)) << "the web view is loaded with the first window, not before";
  EXPECT_EQ(read_text(home_.path() / ".ondrel/logs/ondrel.log").find("[tray]"), std::string::npos);

  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  auto window = wait_for_window("Ondrel");
  ASSERT_TRUE(window) << agent->log();
  EXPECT_TRUE(maps_library(pid, "libwebkit2gtk"));
  EXPECT_EQ(x_->size(*window), (std::pair{480, 600}));
  auto hints = x_->size_hints(*window);
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->min_width, 480);
  EXPECT_EQ(hints->max_width, 480) << "the window must not be resizable";
  EXPECT_EQ(hints->min_height, 600);
  EXPECT_EQ(hints->max_height, 600);

  // The embedded page draws on the dark background: mostly #2c2c2c, corners included, with
  // its own content (logo, text) on top.
  std::optional<Screenshot> shot;
  bool drawn = wait_for_page(*window, shot);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(drawn) << "background share " << shot->share_of(kBackground) << "\n" << agent->log();

  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  ASSERT_TRUE(eventually([&] { return x_->active_window() == window; }, 5s));
  EXPECT_EQ(x_->windows_titled("Ondrel"), std::vector<XWindow>{*window}) << "one window, created once";
  EXPECT_TRUE(agent->process().running());
}

// The portal's colour scheme picks the variant, and a change to it is followed; "no
// preference" falls back to the GTK theme's (light here).
TEST_F(ShellDisplay, TheIconFollowsTheDesktopsColourScheme) {
  SettingsPortal portal(desktop_->bus_address(), 1);
  ASSERT_TRUE(portal.ok());
  auto agent = start_agent();
  ASSERT_TRUE(item_);
  const pid_t pid = agent->process().pid();
  auto icon_becomes = [&](const std::string& name) {
    std::string seen;
    const bool became = eventually(
        [&] {
          auto item = bus_->find_item(pid);
          seen = item ? item->icon_name : "<no item>";
          return seen == name;
        },
        10s);
    EXPECT_TRUE(became) << "the icon is " << seen << ", not " << name;
  };
  icon_becomes("ondrel-tray-light-symbolic");
  portal.set_scheme(2);
  icon_becomes("ondrel-tray-dark-symbolic");
  portal.set_scheme(1);
  icon_becomes("ondrel-tray-light-symbolic");
  portal.set_scheme(0);
  icon_becomes("ondrel-tray-dark-symbolic");
}

// No panel on this desktop at all: the window is the only way in, so it opens at start, once,
// and the log says why.
TEST_F(ShellDisplay, WithoutATrayHostTheSettingsWindowOpensOnceAtStart) {
  watcher_.reset();
  auto agent = start_agent();
  auto window = wait_for_window("Ondrel");
  ASSERT_TRUE(window) << agent->log();
  const std::string log = read_text(home_.path() / ".ondrel/logs/ondrel.log");
  EXPECT_NE(log.find(" [INFO] [tray] this desktop shows no tray icons (no StatusNotifier watcher on the session bus, "
                     "no XEmbed tray manager): opening the settings window\n"),
            std::string::npos)
      << log;
  std::optional<Screenshot> shot;
  EXPECT_TRUE(wait_for_page(*window, shot)) << agent->log();

  // Closed, it stays closed; the menu still brings the same window back.
  x_->request_close(*window);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*window); }, 5s));
  EXPECT_FALSE(eventually([&] { return x_->viewable(*window); }, 1500ms));
  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  EXPECT_TRUE(eventually([&] { return x_->viewable(*window); }, 10s));
  EXPECT_TRUE(eventually([&] { return x_->windows_titled("Ondrel") == std::vector<XWindow>{*window}; }, 5s));
}

// A tray that shows the icon's pixels as the agent draws them (XEmbed), on a dark and on a
// light panel, with the desktop's scheme to match: the icon must stand out from the panel.
struct PanelCase {
  std::string name;
  Pixel panel;
  bool dark_scheme;
};

TEST_F(ShellDisplay, OnAnXEmbedTrayTheIconContrastsWithDarkAndLightPanels) {
  const PanelCase cases[] = {
      {"dark-panel", {0x2b, 0x2b, 0x2b}, true},
      {"black-panel", {0x00, 0x00, 0x00}, true},
      {"light-panel", {0xf0, 0xf0, 0xf0}, false},
  };
  watcher_.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray_owner = std::make_unique<XEmbedTray>(desktop_->display(), c.panel);
    XEmbedTray& tray = *tray_owner;
    ASSERT_TRUE(tray.ok());
    fs::create_directories(home_.path() / ".config/gtk-3.0");
    std::ofstream(home_.path() / ".config/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (c.dark_scheme ? "true" : "false") << "\n";
    fs::remove(home_.path() / ".ondrel/logs/ondrel.log");

    auto agent = start_agent();
    ASSERT_TRUE(eventually([&] { return tray.docked() > 0; }, 15s)) << agent->log();
    std::optional<Screenshot> shot;
    const bool visible = eventually(
        [&] {
          shot = x_->screenshot(tray.panel());
          return shot && contrasting_pixels(*shot, c.panel) >= 60;
        },
        15s);
    ASSERT_TRUE(shot);
    keep_screenshot(*shot, c.name);
    EXPECT_TRUE(visible) << contrasting_pixels(*shot, c.panel) << " pixels stand out\n" << agent->log();
    EXPECT_FALSE(x_->window_titled("Ondrel")) << "a tray is there: no window at start";
    EXPECT_EQ(read_text(home_.path() / ".ondrel/logs/ondrel.log").find("[tray]"), std::string::npos);
    // The tray goes away under the running agent (a panel restarting), which GTK answers with
    // an assertion of its own that is no fault of the agent's.
    tray_owner.reset();
    EXPECT_FALSE(eventually([&] { return !agent->process().running(); }, 1s)) << agent->log();
    EXPECT_EQ(agent->log().find("gdk_window_thaw_toplevel_updates"), std::string::npos) << agent->log();
  }
}

TEST_F(ShellDisplay, ClosingOnlyHidesAndASecondLaunchShowsTheSameWindow) {
  auto agent = start_agent();
  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  auto window = wait_for_window("Ondrel");
  ASSERT_TRUE(window);

  x_->request_close(*window);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*window); }, 5s));
  EXPECT_TRUE(x_->exists(*window)) << "closing hides the window, it is not destroyed";
  EXPECT_TRUE(agent->process().running());

  EXPECT_EQ(agent->launch_again(), 0);
  ASSERT_TRUE(eventually([&] { return x_->viewable(*window); }, 10s));
  // The same window again (the window manager lists it once it manages it anew).
  EXPECT_TRUE(eventually([&] { return x_->windows_titled("Ondrel") == std::vector<XWindow>{*window}; }, 5s));

  // Minimised, then "Open Ondrel": restored.
  x_->minimize(*window);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*window); }, 5s));
  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  EXPECT_TRUE(eventually([&] { return x_->viewable(*window); }, 10s));
  EXPECT_TRUE(agent->process().running());
}

// A link of the page that opens a new window goes to the default browser, as a URL argument;
// the settings window stays on its page.
TEST_F(ShellDisplay, ThePagesOutsideLinkOpensInTheDefaultBrowser) {
  fs::path home = home_.path();
  fs::path opened = home / "opened.txt";
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  std::ofstream(home / "browser.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(home / "browser.sh", fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (home / "browser.sh").string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";

  auto agent = start_agent();
  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  auto window = wait_for_window("Ondrel");
  ASSERT_TRUE(window);
  std::optional<Screenshot> shot;
  ASSERT_TRUE(wait_for_page(*window, shot)) << agent->log();

  // The card for the Figma plugin's page, under the status line.
  auto env = clean_environment({"DISPLAY=" + desktop_->display()});
  auto click = Process::start({"xdotool", "mousemove", "--window", std::to_string(*window), "240", "165", "click", "1"}, env);
  ASSERT_EQ(click.wait_for(10s), 0);
  ASSERT_TRUE(eventually([&] { return !read_text(opened).empty(); }, 10s)) << agent->log();
  EXPECT_EQ(read_text(opened), "https://www.figma.com/community/search?resource_type=plugins&query=Ondrel\n");
  EXPECT_EQ(x_->windows_titled("Ondrel"), std::vector<XWindow>{*window});
  ASSERT_TRUE(wait_for_page(*window, shot)) << "the window still shows its page";
}

TEST_F(ShellDisplay, ASecondLaunchWhileTheFirstStartsShowsTheWindow) {
  Agent agent(desktop_, home_.path());
  agent.start();
  // No waiting for the tray or the window: the launch is queued until the agent serves it.
  EXPECT_EQ(agent.launch_again(), 0);
  EXPECT_TRUE(wait_for_window("Ondrel")) << agent.log();
  EXPECT_TRUE(agent.process().running()) << agent.process().wait_for(0ms).value_or(-1) << agent.log();
}

TEST_F(ShellDisplay, QuitAsksOnceCancelKeepsRunningConfirmExitsWithZero) {
  auto agent = start_agent();
  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  auto settings = wait_for_window("Ondrel");
  ASSERT_TRUE(settings);

  ASSERT_TRUE(bus_->click(item_.value(), entry("Quit")));
  auto dialog = wait_for_window("Quit");
  ASSERT_TRUE(dialog) << agent->log();
  // A second "Quit" while the question is open asks nothing more.
  ASSERT_TRUE(bus_->click(item_.value(), entry("Quit")));
  EXPECT_FALSE(eventually([&] { return x_->windows_titled("Quit").size() > 1; }, 1s));

  ASSERT_NO_FATAL_FAILURE(press_in(*dialog, "Escape"));
  ASSERT_TRUE(eventually([&] { return !x_->window_titled("Quit"); }, 5s));
  EXPECT_FALSE(agent->process().wait_for(500ms)) << "cancelled: the agent keeps running";
  // Not quitting: the close button still only hides.
  x_->request_close(*settings);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*settings); }, 5s));
  EXPECT_TRUE(x_->exists(*settings));

  ASSERT_TRUE(bus_->click(item_.value(), entry("Open Ondrel")));
  ASSERT_TRUE(eventually([&] { return x_->viewable(*settings); }, 5s));
  ASSERT_TRUE(bus_->click(item_.value(), entry("Quit")));
  dialog = wait_for_window("Quit");
  ASSERT_TRUE(dialog);
  ASSERT_NO_FATAL_FAILURE(press_in(*dialog, "Return"));
  EXPECT_EQ(agent->process().wait_for(10s), 0) << agent->log();
}

// Figma's window behind another one; a link that should bring it forward.
struct LinkCase {
  std::string url;
  bool raises_figma;
};

TEST_F(ShellDisplay, LaunchLinksRaiseFigmaAndLeaveTheWindowAlone) {
  XWindow figma = x_->create_window("Figma - Design file");
  XWindow other = x_->create_window("Text editor");
  ASSERT_TRUE(eventually([&] { return x_->viewable(figma) && x_->viewable(other); }, 5s));

  auto agent = start_agent();
  const LinkCase cases[] = {
      {"ondrel://launch", true},
      {"ondrel://launch?from=plugin", true},
      {"ondrel://launched", true},
      {"ondrel://settings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    x_->activate(other);
    ASSERT_TRUE(eventually([&] { return x_->active_window() == other; }, 5s));
    EXPECT_EQ(agent->launch_again({c.url}), 0);
    if (c.raises_figma) {
      EXPECT_TRUE(eventually([&] { return x_->active_window() == figma; }, 10s)) << agent->log();
    } else {
      EXPECT_FALSE(eventually([&] { return x_->active_window() != other; }, 1500ms));
    }
    EXPECT_FALSE(x_->window_titled("Ondrel")) << "a link never opens the settings window";
  }
  EXPECT_TRUE(agent->process().running());
}

TEST_F(ShellDisplay, AFirstLaunchWithTheLinkRaisesFigmaWithoutAWindow) {
  XWindow figma = x_->create_window("Figma");
  XWindow other = x_->create_window("Terminal");
  ASSERT_TRUE(eventually([&] { return x_->viewable(figma) && x_->viewable(other); }, 5s));
  x_->activate(other);
  ASSERT_TRUE(eventually([&] { return x_->active_window() == other; }, 5s));

  auto agent = start_agent({"ondrel://launch"});
  EXPECT_TRUE(eventually([&] { return x_->active_window() == figma; }, 10s)) << agent->log();
  EXPECT_FALSE(x_->window_titled("Ondrel"));
}

// The build's install step puts the desktop entry in place; the desktop then hands an opened
// "ondrel:" link to the installed program, which passes it on to the running agent.
TEST_F(ShellDisplay, TheInstalledDesktopEntryHandsLinksToTheRunningAgent) {
  fs::path prefix = home_.path() / "prefix";
  auto env = clean_environment({"HOME=" + home_.path().string(), "PATH=" + test_path({desktop_->programs()})});
  auto install = Process::start({ONDREL_CMAKE_COMMAND, "--install", ONDREL_BUILD_DIR, "--prefix", prefix.string()}, env,
                                false, home_.path() / "install.log");
  ASSERT_EQ(install.wait_for(60s), 0) << read_text(home_.path() / "install.log");

  fs::path apps = prefix / "share/applications";
  std::string entry_text = read_text(apps / "ondrel.desktop");
  EXPECT_NE(entry_text.find("\nMimeType=x-scheme-handler/ondrel;\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nExec=" + (prefix / "bin/ondrel").string() + " %u\n"), std::string::npos) << entry_text;
  EXPECT_NE(read_text(apps / "mimeinfo.cache").find("\nx-scheme-handler/ondrel=ondrel.desktop;"), std::string::npos)
      << "the scheme is registered";
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/ondrel"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/128x128/apps/ondrel.png"));

  XWindow figma = x_->create_window("Figma");
  XWindow other = x_->create_window("Browser");
  ASSERT_TRUE(eventually([&] { return x_->viewable(figma) && x_->viewable(other); }, 5s));
  auto agent = start_agent();
  x_->activate(other);
  ASSERT_TRUE(eventually([&] { return x_->active_window() == other; }, 5s));

  // `gio open` is what a browser or file manager does with the link.
  auto gio = Process::start({"gio", "open", "ondrel://launch"},
                            clean_environment({"HOME=" + home_.path().string(),
                                               "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                               "XDG_DATA_DIRS=" + (prefix / "share").string(),
                                               "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                               "DISPLAY=" + desktop_->display(),
                                               "DBUS_SESSION_BUS_ADDRESS=" + desktop_->bus_address()}),
                            false, home_.path() / "gio.log");
  ASSERT_EQ(gio.wait_for(10s), 0) << read_text(home_.path() / "gio.log");
  EXPECT_TRUE(eventually([&] { return x_->active_window() == figma; }, 10s)) << agent->log();
  EXPECT_FALSE(x_->window_titled("Ondrel"));
}

// Run from its build tree, never installed: the agent registers itself for "ondrel:" links, so
// the desktop's own opener hands a link to it.
TEST_F(ShellDisplay, XdgOpenHandsALinkToTheAgentOfAPlainBuild) {
  XWindow figma = x_->create_window("Figma");
  XWindow other = x_->create_window("Browser");
  ASSERT_TRUE(eventually([&] { return x_->viewable(figma) && x_->viewable(other); }, 5s));
  auto agent = start_agent();
  // A machine with an installed copy keeps that one as the handler; it hands the link over too.
  if (!server::system::link_handler_entry(server::system::LinkHandlerOptions{
          .home = home_.path(),
          .config_home = home_.path() / ".config",
          .data_home = home_.path() / "nothing-yet",
          .path = test_path({desktop_->programs()})})) {
    const fs::path entry = home_.path() / ".local/share/applications/ondrel.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10s)) << agent->log();
    EXPECT_NE(read_text(home_.path() / ".config/mimeapps.list")
                  .find("[Default Applications]\nx-scheme-handler/ondrel=ondrel.desktop\n"),
              std::string::npos);
  }
  x_->activate(other);
  ASSERT_TRUE(eventually([&] { return x_->active_window() == other; }, 5s));

  auto open = Process::start({"xdg-open", "ondrel://launch"},
                             clean_environment({"HOME=" + home_.path().string(),
                                                "PATH=" + test_path({desktop_->programs()}),
                                                "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                                "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                                "DISPLAY=" + desktop_->display(),
                                                "DBUS_SESSION_BUS_ADDRESS=" + desktop_->bus_address()}),
                             false, home_.path() / "xdg-open.log");
  ASSERT_EQ(open.wait_for(20s), 0) << read_text(home_.path() / "xdg-open.log");
  EXPECT_TRUE(eventually([&] { return x_->active_window() == figma; }, 10s)) << agent->log();
  EXPECT_TRUE(agent->process().running());
}

TEST_F(ShellDisplay, WithoutASessionBusTheAgentStillRunsItsWindow) {
  Agent agent(desktop_, home_.path(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_.path() / "no-bus").string()});
  agent.start();
  EXPECT_EQ(agent.launch_again(), 0);
  EXPECT_TRUE(wait_for_window("Ondrel")) << agent.log();
  EXPECT_TRUE(agent.process().running()) << agent.log();
}

// A display that cannot be opened: the headless platform serves launches as before.
// Without a display the desktop shell is never loaded: none of its libraries is mapped.
TEST(ShellWithoutDisplay, NoDisplayMapsNoneOfTheShellsLibraries) {
  TempHome home;
  Agent agent(nullptr, home.path());
  agent.start();
  EXPECT_EQ(agent.launch_again(), 0) << agent.log();  // handed over: the agent is up
  const pid_t pid = agent.process().pid();
  for (const char* library : {"libgtk-3", "libgdk-3", "libayatana", "libwebkit2gtk", "libjavascriptcoregtk", "libgst",
                              "ondrel-desktop", "ondrel-webview"}) {
    EXPECT_FALSE(maps_library(pid, library)) << library;
  }
  EXPECT_FALSE(agent.process().wait_for(300ms)) << agent.log();
}

// Another program holds the port: an agent started at login has no terminal, so the reason
// it serves nothing must be in its log, with standard error saying the same as before.
TEST(ShellWithoutDisplay, TheBindErrorIsInTheLogFileToo) {
  ONDREL_REQUIRE_PRIVATE_NETWORK();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(21212);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  TempHome home;
  Agent agent(nullptr, home.path());
  agent.start();
  const fs::path log_file = home.path() / ".ondrel/logs/ondrel.log";
  const std::string said = "error binding to 127.0.0.1:21212: ";
  EXPECT_TRUE(eventually([&] { return read_text(log_file).find(" [ERROR] " + said) != std::string::npos; }, 15s))
      << read_text(log_file);
  const std::string stderr_text = agent.log();
  const auto at = stderr_text.find(said);
  ASSERT_NE(at, std::string::npos) << stderr_text;
  const std::string line = stderr_text.substr(at, stderr_text.find('\n', at) - at);
  EXPECT_NE(read_text(log_file).find(" [ERROR] " + line + "\n"), std::string::npos) << "the same text in both";
  ::close(holder);
}

TEST(ShellWithoutDisplay, AnUnreachableDisplayRunsHeadless) {
  ONDREL_REQUIRE_PRIVATE_NETWORK();
  TempHome home;
  Agent agent(nullptr, home.path(), {"DISPLAY=:4093"});
  agent.start();
  EXPECT_EQ(agent.launch_again(), 0) << agent.log();
  EXPECT_EQ(agent.launch_again({"ondrel://launch"}), 0);
  EXPECT_FALSE(agent.process().wait_for(300ms)) << agent.log();
}

}  // namespace
}  // namespace ondrel::testing::display
