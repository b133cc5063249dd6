#pragma once
// GET /settings and POST /settings: the tool analyses run with by default and whether the
// user has finished onboarding. "autostart" is neither shown nor changed here.

#include "server/http/records.h"
#include "server/http/response.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// {"activeCli": id or null, "onboarded": bool}.
awaitable<Response> handle_get_settings(settings::SettingsStore store);

// Applies "activeCli" (only "claude", "codex" or "gemini"), then "onboarded", each written to
// settings.json on its own; an absent or null field changes nothing. An unknown tool answers
// {"error": "Invalid CLI. Allowed: claude, codex, gemini"} and changes nothing at all, the
// "onboarded" of the same request included. A change that settings.json could not get stays
// in memory and answers {"error": "Could not save settings: <reason>"}. Otherwise replies as
// GET /settings.
awaitable<Response> handle_post_settings(SettingsUpdateRequest request, settings::SettingsStore store);

}  // namespace ondrel::server
