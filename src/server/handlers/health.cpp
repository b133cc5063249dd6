#include "server/handlers/health.h"

#include <atomic>
#include <optional>
#include <string>

#include "cli/registry.h"
#include "core/log.h"
#include "core/text.h"
#include "server/analysis/usage_tracker.h"
#include "server/system/locale.h"
#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

// Whether the last check met a sign-in check that could not run. The settings window polls
// every few seconds: a shortage is logged when it begins, not on every poll while it lasts.
std::atomic<bool> g_checks_starved{false};

}  // namespace

awaitable<Response> handle_health(settings::SettingsStore settings_store, UsageTracker usage) {
  std::optional<std::string> shortage;
  json tools = co_await cli::check_all_clis(&shortage);
  if (!shortage) {
    g_checks_starved = false;
  } else if (!g_checks_starved.exchange(true)) {
    core::log_warn("[health] " + core::escape_controls(*shortage));
  }
  const settings::Settings current = settings_store.get();

  json daily_usage = json::object();
  for (auto& [cli, count] : usage.get_all_today()) daily_usage[cli] = count;

  std::string locale = system::preferred_language().value_or("en");

  // `json` keeps keys sorted, which is the order the reply is written in.
  json reply = {
      {"activeCli", current.active_cli ? json(*current.active_cli) : json(nullptr)},
      {"availableCLIs", std::move(tools)},
      {"dailyUsage", std::move(daily_usage)},
      {"locale", std::move(locale)},
      {"status", "ok"},
  };
  reply["analysisCount"] = usage.total_today();
  co_return json_response(reply);
}

}  // namespace ondrel::server
