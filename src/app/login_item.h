#pragma once
// Start at login, as the setup step sees it: its own raw reading of `autostart` in the
// settings file (before the settings store exists, with its own default: on), and making
// sure the login item exists when the setting is on. An existing item is never removed here.

#include <filesystem>

#include "server/system/launcher.h"

namespace ondrel::app {

// "$HOME/.ondrel/settings.json"; the relative ".ondrel/settings.json" when HOME is unset,
// empty or not valid UTF-8.
std::filesystem::path autostart_settings_file();

// The top-level `autostart` of the file when it is a JSON boolean; true in every other case
// (file missing or unreadable, not JSON, key absent or of another type).
bool read_autostart(const std::filesystem::path& settings_file);

// When `on`: enables the login item unless the launcher says it is enabled (a failed query
// counts as not enabled). Every error is ignored.
void ensure_login_item(const server::system::Launcher& launcher, bool on);

// The setup step's start-at-login step with the platform's launcher.
void ensure_start_at_login(const server::system::LauncherOptions& options = {});

}  // namespace ondrel::app
