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
  // SLOT: the stores and the HTTP server are created here once they exist.
  s.start_http_service = [] {};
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
  if (services.start_http_service) services.start_http_service();
  return {};
}

}  // namespace ondrel::app
