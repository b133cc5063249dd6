#pragma once
// The one settings window: created the first time it is asked for, afterwards only hidden
// (when the user closes it) and shown again, so its page keeps its state.

#include "app/app.h"
#include "platform/platform.h"

namespace ondrel::app {

inline constexpr std::string_view kSettingsWindowTitle = "Ondrel";
inline constexpr int kSettingsWindowWidth = 480;
inline constexpr int kSettingsWindowHeight = 600;
inline constexpr platform::Rgba kSettingsWindowBackground{0x2c, 0x2c, 0x2c, 0xff};

// "settings", titled "Ondrel", 480 x 600, not resizable, focused, #2c2c2c, the window icon,
// the embedded page under "ondrel-app:" with the window's navigation rule.
platform::WindowOptions settings_window_options();

// Brings the settings window up: un-minimised, shown and focused when it exists, created
// otherwise; every failure is ignored. Any thread: only a call on the main thread brings the
// agent to the front first; the window work itself always runs on the main thread.
void show_or_create_settings(App& app);

// Main thread. A close request is vetoed and the window hidden, unless the agent is quitting.
platform::CloseResponse on_window_event(App& app, const platform::WindowEvent& event);

// A second launch of the agent (its arguments and working folder have no effect): shows the
// settings window. Any thread.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The desktop asks the running agent to come back: shows the settings window when no
// window is visible.
void on_reopen(App& app, bool has_visible_window);

}  // namespace ondrel::app
