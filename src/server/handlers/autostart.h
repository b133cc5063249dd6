#pragma once
// GET /autostart and POST /autostart: whether the agent starts at login, and turning that on
// or off. The registration file is the only source of what GET reports; the settings flag
// `autostart` only records the last choice made through POST (the setup step reads it at the
// next start). They use services.settings only.

#include "core/json.h"
#include "platform/launcher.h"
#include "server/http/handlers.h"
#include "server/http/response.h"
#include "server/http/services.h"

namespace ondrel::server {

// The login-item launcher of the agent: the platform's back end with its fixed values, or
// with `options` where they are set (tests point it at their own application path).
std::unique_ptr<platform::Launcher> get_auto_launcher(const platform::LauncherOptions& options = {});

// {"enabled": bool}; a failed query reads as false.
awaitable<Response> handle_get_autostart(Services services);

// Turns start at login on only for a body that is an object whose "enabled" is the literal
// true, off for anything else. Success: set_autostart (settings.json written) and then
// {"enabled": bool, "success": true}. A launcher failure: {"error": text, "success": false}
// and the settings stay as they were.
awaitable<Response> handle_post_autostart(json body, Services services);

// Wires both routes with a launcher built from `options`.
void use_launcher_options(Handlers& handlers, platform::LauncherOptions options);

}  // namespace ondrel::server
