#include "app/login_item.h"

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"

namespace ondrel::app {

std::filesystem::path autostart_settings_file() {
  std::filesystem::path home = core::home_env().value_or("");
  return home / ".ondrel/settings.json";
}

bool read_autostart(const std::filesystem::path& settings_file) {
  auto text = core::read_file(settings_file);
  if (!text) return true;
  auto value = core::parse_json(*text);
  if (!value || !value->is_object()) return true;
  auto it = value->find("autostart");
  if (it == value->end() || !it->is_boolean()) return true;
  return it->get<bool>();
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
