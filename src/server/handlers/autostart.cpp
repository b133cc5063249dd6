#include "server/handlers/autostart.h"

namespace ondrel::server {

awaitable<Response> handle_get_autostart(std::shared_ptr<const system::Launcher> launcher) {
  auto enabled = launcher->is_enabled();
  co_return json_response(json{{"enabled", enabled.value_or(false)}});
}

awaitable<Response> handle_post_autostart(json body, std::shared_ptr<const system::Launcher> launcher,
                                          settings::SettingsStore settings_store) {
  auto wanted_it = body.is_object() ? body.find("enabled") : body.end();
  const bool wanted = body.is_object() && wanted_it != body.end() && wanted_it->is_boolean() && wanted_it->get<bool>();

  auto changed = wanted ? launcher->enable() : launcher->disable();
  if (!changed) co_return json_response(json{{"error", changed.error()}, {"success", false}});

  // The reply follows the settings file write (set_autostart waits for it); the launcher's
  // change and memory stay when the file did not get it.
  auto saved = settings_store.set_autostart(wanted);
  if (!saved) {
    co_return json_response(json{{"error", "Could not save settings: " + saved.error().reason}, {"success", false}});
  }
  co_return json_response(json{{"enabled", wanted}, {"success", true}});
}

}  // namespace ondrel::server
