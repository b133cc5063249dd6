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

  // The login item decides: the reply says what it now is, as GET will, and memory follows.
  // A settings file that cannot take the flag now is logged and written again by the store
  // once it can be; replying a failure here would leave the window's switch where the login
  // item no longer is.
  const bool enabled = launcher->is_enabled().value_or(false);
  (void)settings_store.set_autostart(enabled);
  co_return json_response(json{{"enabled", enabled}, {"success", true}});
}

}  // namespace ondrel::server
