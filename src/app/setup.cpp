#include "app/setup.h"

#include <filesystem>

#include "app/deep_link.h"
#include "app/login_item.h"
#include "app/tray.h"
#include "core/log.h"
#include "core/paths.h"

namespace ondrel::app {

void open_agent_log() {
  auto home = core::home_env();
  if (!home) return;
  (void)core::open_log_file(std::filesystem::path(*home) / ".ondrel" / "logs" / "ondrel.log");
}

SetupServices default_setup_services(boost::asio::any_io_executor /*runtime*/) {
  SetupServices s;
  s.open_log = open_agent_log;
  s.start_at_login = [] { ensure_start_at_login(); };
  // SLOT: provisioning's start-up task (ensure Node.js, warm the tools up) is spawned here
  // once it exists.
  s.spawn_startup_task = [] {};
  s.make_job_store = [] { return jobs::JobStore(); };
  s.make_setup_store = [] { return cli::setup::SetupStore(); };
  s.make_settings_store = [] { return settings::SettingsStore(); };
  // SLOT: the HTTP server is spawned here once it exists.
  s.spawn_server = [](jobs::JobStore, cli::setup::SetupStore, settings::SettingsStore) {};
  return s;
}

std::expected<void, std::string> run_setup(App& app, const SetupServices& services) {
  if (services.open_log) services.open_log();
  app.platform().use_accessory_policy();
  app.listen_deep_links([&app](std::string_view payload) { on_deep_link(app, payload); });
  app.register_quit_flag();
  if (services.start_at_login) services.start_at_login();
  if (auto tray = create_tray_icon(app); !tray) return tray;
  if (services.spawn_startup_task) services.spawn_startup_task();
  jobs::JobStore job_store = services.make_job_store();
  cli::setup::SetupStore setup_store = services.make_setup_store();
  settings::SettingsStore settings_store = services.make_settings_store();
  services.spawn_server(std::move(job_store), std::move(setup_store), std::move(settings_store));
  return {};
}

}  // namespace ondrel::app
