#include "server/handlers/autostart.h"

#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

awaitable<Response> get_autostart_with(platform::LauncherOptions options, Services) {
  auto enabled = get_auto_launcher(options)->is_enabled();
  co_return json_response(json{{"enabled", enabled.value_or(false)}});
}

awaitable<Response> post_autostart_with(platform::LauncherOptions options, json body, Services services) {
  auto wanted_it = body.is_object() ? body.find("enabled") : body.end();
  const bool wanted = body.is_object() && wanted_it != body.end() && wanted_it->is_boolean() && wanted_it->get<bool>();

  auto launcher = get_auto_launcher(options);
  auto changed = wanted ? launcher->enable() : launcher->disable();
  if (!changed) co_return json_response(json{{"error", changed.error()}, {"success", false}});

  // The reply follows the settings file write (set_autostart waits for it).
  services.settings->set_autostart(wanted);
  co_return json_response(json{{"enabled", wanted}, {"success", true}});
}

}  // namespace

std::unique_ptr<platform::Launcher> get_auto_launcher(const platform::LauncherOptions& options) {
  return platform::make_launcher(options);
}

awaitable<Response> handle_get_autostart(Services services) {
  platform::LauncherOptions options;
  co_return co_await get_autostart_with(std::move(options), std::move(services));
}

awaitable<Response> handle_post_autostart(json body, Services services) {
  platform::LauncherOptions options;
  co_return co_await post_autostart_with(std::move(options), std::move(body), std::move(services));
}

void use_launcher_options(Handlers& handlers, platform::LauncherOptions options) {
  handlers.get_autostart = [options](Services services) { return get_autostart_with(options, std::move(services)); };
  handlers.post_autostart = [options](json body, Services services) {
    return post_autostart_with(options, std::move(body), std::move(services));
  };
}

}  // namespace ondrel::server
