#include "server/handlers/health.h"

#include "cli/error.h"
#include "cli/registry.h"
#include "core/log.h"
#include "core/text.h"
#include "server/system/locale.h"
#include "server/usage_tracker.h"
#include "settings/settings_store.h"

namespace ondrel::server {

awaitable<Response> handle_health(Services services) {
  json tools;
  try {
    tools = co_await cli::check_all_clis();
  } catch (const cli::ProbeNotRun& failure) {
    // A tool that could not be asked is neither signed in nor out: no entry is made up.
    core::log_warn("[health] " + core::escape_controls(failure.what()));
    co_return json_response(json{{"error", std::string("Could not check the AI tools: ") + failure.what()}},
                            Status::service_unavailable);
  }
  const settings::Settings current = services.settings->get();

  json daily_usage = json::object();
  for (auto& [cli, count] : services.usage->get_all_today()) daily_usage[cli] = count;

  std::string locale = system::preferred_language().value_or("en");

  // `json` keeps keys sorted, which is the order the reply is written in.
  json reply = {
      {"activeCli", current.active_cli ? json(*current.active_cli) : json(nullptr)},
      {"availableCLIs", std::move(tools)},
      {"dailyUsage", std::move(daily_usage)},
      {"locale", std::move(locale)},
      {"status", "ok"},
  };
  reply["analysisCount"] = services.usage->total_today();
  co_return json_response(reply);
}

}  // namespace ondrel::server
