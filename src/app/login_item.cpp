#include "app/login_item.h"

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"

namespace ondrel::app {

std::filesystem::path autostart_settings_file() {
  return core::data_dir_in(core::home_env().value_or("")) / "settings.json";
}

bool read_autostart(const std::filesystem::path& settings_file) {
  auto text = core::read_file(settings_file);
  if (!text) return true;
  auto value = core::parse_json(*text);
  if (!value) return true;
  return core::bool_member(*value, "autostart").value_or(true);
}

void ensure_login_item(const server::system::Launcher& launcher, bool on) {
  if (!on) return;
  auto enabled = launcher.is_enabled();
  if (enabled && *enabled) return;
  (void)launcher.enable();
}

void ensure_start_at_login(const server::system::LauncherOptions& options) {
  bool on = read_autostart(autostart_settings_file());
  ensure_login_item(*server::system::make_launcher(options), on);
}

}  // namespace ondrel::app
