/*
 * Reads and changes the settings, telling a refused value apart from a change that could not be
 * saved. A successful update is answered with the settings read back from the store, just as a
 * plain read is.
 */
#include "server/handlers/settings_routes.h"

#include <optional>

#include "settings/settings_store.h"
#include "settings/tool_ids.h"

namespace ondrel::server {
namespace {

Response settings_reply(const settings::SettingsStore& store) {
  settings::Settings current = store.get();
  return json_response(json{
      {"activeCli", current.active_cli ? json(std::move(*current.active_cli)) : json(nullptr)},
      {"onboarded", current.onboarded},
  });
}

}  // namespace

awaitable<Response> handle_get_settings(settings::SettingsStore store) { co_return settings_reply(store); }

awaitable<Response> handle_post_settings(SettingsUpdateRequest request, settings::SettingsStore store) {
  // The first failure to save is the reply; memory keeps every change of the request.
  std::optional<settings::ChangeError> not_saved;
  if (request.active_cli) {
    auto changed = store.set_active_cli(*request.active_cli);
    // An invalid name ends the request before `onboarded` is applied. Any other failure is kept
    // for later, so the second change is still tried.
    if (!changed && changed.error().kind == settings::ChangeError::Kind::invalid) {
      co_return json_response(json{{"error", "Invalid CLI. Allowed: " + settings::tool_id_list()}});
    }
    if (!changed) not_saved = std::move(changed.error());
  }
  if (request.onboarded) {
    auto changed = store.set_onboarded(*request.onboarded);
    // If both saves fail, the reason from the tool change is reported and this one is dropped.
    if (!changed && !not_saved) not_saved = std::move(changed.error());
  }
  if (not_saved) co_return json_response(json{{"error", "Could not save settings: " + not_saved->reason}});
  co_return settings_reply(store);
}

}  // namespace ondrel::server
