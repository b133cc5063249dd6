#include "app/setup.h"

#include <filesystem>

#include <boost/asio/strand.hpp>

#include "app/deep_link.h"
#include "app/login_item.h"
#include "app/tray_icon.h"
#include "app/window.h"
#include "cli/common/temp_images.h"
#include "cli/setup/startup_task.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/task.h"
#include "server/start_server.h"
#include "server/system/launcher.h"

namespace ondrel::app {
namespace {

// The server task: an escape from the server is logged, not lost with a dropped handle.
boost::asio::awaitable<void> run_server(server::Services services) {
  try {
    // Every argument a named local: g++ 12 frees a defaulted coroutine argument twice (seen
    // when the bind fails and the server task ends).
    server::ServerConfig config;
    co_await server::start_server(std::move(services), std::move(config));
  } catch (...) {
    core::log_error("server error: " + core::current_exception_text());
  }
}

// The start-up task: Node.js, then the tools' warm-up. It never throws; an escape would
// still be logged rather than lost with the dropped handle.
boost::asio::awaitable<void> run_startup_task() {
  try {
    // A named local: g++ 12 mishandles a defaulted argument of an awaited coroutine.
    cli::setup::StartupConfig config;
    co_await cli::setup::startup_task(std::move(config));
  } catch (...) {
    core::log_error("start-up task: " + core::current_exception_text());
  }
}

}  // namespace

void open_agent_log() {
  auto home = core::home_env();
  if (!home) return;
  (void)core::open_log_file(core::data_dir_in(*home) / "logs" / "ondrel.log");
}

void remove_agent_leftovers(std::size_t removed_job_temporaries) {
  const std::size_t files = removed_job_temporaries + settings::SettingsStore::remove_leftover_temporaries();
  const std::size_t folders = cli::common::TempImageManager::remove_leftovers();
  if (files + folders == 0) return;
  core::log_info("[startup] removed " + std::to_string(files) + " temporary files and " + std::to_string(folders) +
                 " temporary image folders left by an earlier run");
}

SetupServices default_setup_services(boost::asio::any_io_executor runtime) {
  SetupServices s;
  s.open_log = open_agent_log;
  s.start_at_login = [] { ensure_start_at_login(); };
  s.register_link_handler = [] { (void)server::system::ensure_link_handler(); };
  // Never awaited: it ends on its own and nothing depends on it.
  s.spawn_startup_task = [runtime] { (void)core::spawn(boost::asio::make_strand(runtime), run_startup_task()); };
  s.remove_leftovers = remove_agent_leftovers;
  s.make_job_store = [](bool remove_leftovers) {
    return jobs::JobStore(jobs::JobStoreConfig{.remove_leftover_temporaries = remove_leftovers});
  };
  s.make_setup_store = [] { return cli::setup::SetupStore(); };
  s.make_settings_store = [] { return settings::SettingsStore(); };
  s.spawn_server = [runtime](jobs::JobStore jobs, cli::setup::SetupStore setup, settings::SettingsStore settings) {
    server::Services services(std::move(jobs), std::move(settings), std::move(setup));
    // Never awaited: the server runs until the process ends.
    (void)core::spawn(boost::asio::make_strand(runtime), run_server(std::move(services)));
  };
  return s;
}

std::expected<void, std::string> run_setup(App& app, const SetupServices& services) {
  if (services.open_log) services.open_log();
  app.platform().use_accessory_policy();
  app.listen_deep_links([&app](std::string_view payload) { on_deep_link(app, payload); });
  app.register_quit_flag();
  if (services.start_at_login) services.start_at_login();
  if (services.register_link_handler) services.register_link_handler();
  if (auto tray = create_tray_icon(app); !tray) return tray;
  if (services.spawn_startup_task) services.spawn_startup_task();
  // The job folder is read once: its leftovers go while the job files are listed.
  const bool remove_leftovers = static_cast<bool>(services.remove_leftovers);
  jobs::JobStore job_store = services.make_job_store(remove_leftovers);
  if (remove_leftovers) services.remove_leftovers(job_store.leftover_temporaries_removed());
  cli::setup::SetupStore setup_store = services.make_setup_store();
  settings::SettingsStore settings_store = services.make_settings_store();
  services.spawn_server(std::move(job_store), std::move(setup_store), std::move(settings_store));
  if (app.platform().tray_has_no_host()) {
    core::log_info(kNoTrayHostNotice);
    show_or_create_settings(app);
  }
  return {};
}

}  // namespace ondrel::app
