#pragma once
// GET /health: the agent is up, the three tools' state, the chosen tool, today's usage and
// the user's language.

#include "server/http/response.h"
#include "server/analysis/usage_tracker.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// Always 200 {"activeCli", "analysisCount", "availableCLIs", "dailyUsage", "locale",
// "status": "ok"}, keys sorted at every level. Asks the tools one after another
// (cli::check_all_clis), so the reply waits for their status commands. A sign-in check that
// could not run at all (no descriptors or processes left) shows its tool as not signed in;
// the shortage is logged at WARN once while it lasts.
awaitable<Response> handle_health(settings::SettingsStore settings_store, UsageTracker usage);

}  // namespace ondrel::server
