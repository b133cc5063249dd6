/*
 * Reads the start-at-login setting straight from the settings file and, when it is on, has the
 * launcher enable the login item.
 */
#include "app/login_item.h"

#include "core/files.h"
#include "core/paths.h"
#include "settings/settings.h"

namespace ondrel::app {

std::filesystem::path autostart_settings_file() {
  return core::data_dir_in(core::home_env().value_or("")) / "settings.json";
}

bool read_autostart(const std::filesystem::path& settings_file) {
  auto text = core::read_file(settings_file);
  // No file yet, as on a first run, counts as on.
  if (!text) return true;
  // As the settings store reads the file: one that it takes for the defaults says true.
  auto settings = settings::parse_settings_file(*text);
  return settings ? settings->autostart : true;
}

void ensure_login_item(const server::system::Launcher& launcher, bool on) {
  if (!on) return;
  auto enabled = launcher.is_enabled();
  // A failed query falls through to enable().
  if (enabled && *enabled) return;
  (void)launcher.enable();
}

void ensure_start_at_login(const server::system::LauncherOptions& options) {
  bool on = read_autostart(autostart_settings_file());
  ensure_login_item(*server::system::make_launcher(options), on);
}

}  // namespace ondrel::app
