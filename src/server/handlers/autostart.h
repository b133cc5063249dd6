#pragma once
// GET /autostart and POST /autostart: whether the agent starts at login, and turning that on
// or off. The registration file of the launcher is the only source of what GET reports;
// the settings flag `autostart` only records the last choice made through POST (the setup
// step reads it at the next start).

#include <memory>

#include "core/json.h"
#include "server/http/response.h"
#include "server/system/launcher.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// {"enabled": bool}; a failed query reads as false.
awaitable<Response> handle_get_autostart(std::shared_ptr<const system::Launcher> launcher);

// Turns start at login on only for a body that is an object whose "enabled" is the literal
// true, off for anything else. Success: {"enabled": bool, "success": true}, `enabled` being
// what the login item is afterwards (as GET reads it), and set_autostart with that state; a
// settings file that cannot take it now is logged and written again later (the settings
// store), the reply unchanged. A launcher failure: {"error": text, "success": false} and the
// settings stay as they were.
awaitable<Response> handle_post_autostart(json body, std::shared_ptr<const system::Launcher> launcher,
                                          settings::SettingsStore settings_store);

}  // namespace ondrel::server
