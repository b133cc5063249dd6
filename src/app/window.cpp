/*
 * Describes the settings window and decides when it is created, shown or hidden. A second launch
 * and a reopen both lead to show_or_create_settings, which gets bring_up onto the main thread.
 * Closing normally just hides the window, so a later bring_up finds it and shows it again.
 */
#include "app/window.h"

#include <string>

#include "app/assets.h"
#include "app/config.h"

namespace ondrel::app {

platform::WindowOptions settings_window_options() {
  platform::WindowOptions o;
  o.label = std::string(kSettingsLabel);
  o.title = std::string(kSettingsWindowTitle);
  o.url = std::string(kSettingsPageUrl);
  o.width = kSettingsWindowWidth;
  o.height = kSettingsWindowHeight;
  o.resizable = false;
  o.focused = true;
  o.background = kSettingsWindowBackground;
  const WindowIcon& icon = app_context().window_icon;
  o.icon = platform::Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  o.page_scheme = std::string(kAssetScheme);
  o.serve_page = serve_settings_page;
  o.decide_navigation = decide_navigation;
  return o;
}

namespace {

// Main thread only: the lookup and the creation then run with no other request coming between
// them.
void bring_up(platform::Platform& platform) {
  if (platform.has_window(kSettingsLabel)) {
    (void)platform.unminimize_window(kSettingsLabel);
    (void)platform.show_window(kSettingsLabel);
    (void)platform.focus_window(kSettingsLabel);
    return;
  }
  (void)platform.create_window(settings_window_options());
}

}  // namespace

void show_or_create_settings(App& app) {
  auto& platform = app.platform();
  // Off the main thread the work is posted, so the call can return before the window has changed,
  // and failures have nowhere to go.
  if (platform.is_main_thread()) {
    platform.activate();
    bring_up(platform);
    return;
  }
  (void)platform.post([&platform] { bring_up(platform); });
}

platform::CloseResponse on_window_event(App& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return platform::CloseResponse::allow;
  auto* flag = app.quit_flag();
  // A null flag counts as not quitting, so the close is then vetoed and the window hidden.
  if (flag != nullptr && flag->get()) return platform::CloseResponse::allow;
  (void)app.platform().hide_window(event.label);
  return platform::CloseResponse::veto;
}

void on_second_instance(App& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  show_or_create_settings(app);
}

void on_reopen(App& app, bool has_visible_window) {
  if (!has_visible_window) show_or_create_settings(app);
}

}  // namespace ondrel::app
