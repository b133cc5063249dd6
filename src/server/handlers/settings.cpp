/*
 * Reads and changes the settings through the store that Services points to, which must not be
 * null. Both routes answer with the settings as the store holds them afterwards.
 */
#include "server/handlers/settings.h"

#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

// With no tool chosen, "activeCli" is sent as null, not left out.
Response settings_reply(const settings::SettingsStore& store) {
  settings::Settings current = store.get();
  return json_response(json{
      {"activeCli", current.active_cli ? json(std::move(*current.active_cli)) : json(nullptr)},
      {"onboarded", current.onboarded},
  });
}

}  // namespace

awaitable<Response> handle_get_settings(Services services) { co_return settings_reply(*services.settings); }

awaitable<Response> handle_post_settings(SettingsUpdateRequest request, Services services) {
  settings::SettingsStore& store = *services.settings;
  // Tried first, so a refused tool name returns before `onboarded` is touched and the request
  // changes neither.
  if (request.active_cli && !store.set_active_cli(*request.active_cli)) {
    co_return json_response(json{{"error", "Invalid CLI. Allowed: claude, codex, gemini"}});
  }
  if (request.onboarded) store.set_onboarded(*request.onboarded);
  co_return settings_reply(store);
}

}  // namespace ondrel::server
