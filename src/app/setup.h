#pragma once
// The setup step: run once on the main thread when the event loop is ready. It turns the
// bare application into the tray agent, in this order: log file, accessory policy, deep-link
// listener, quit flag, start at login, the handler of links, tray icon, start-up task, the job
// store (which removes the leftovers of an ended agent in its folder as it reads it), the other
// leftovers of an ended agent, the two other stores, the HTTP server, and last the settings window
// when the desktop has no tray host to show the icon (the one way in then). Only the tray icon
// can fail it; every other failure is ignored.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app.h"
#include "cli/setup/setup_store.h"
#include "jobs/job_store.h"
#include "settings/settings_store.h"

namespace ondrel::app {

// The steps that reach beyond the shell. Each has the agent's own default
// (default_setup_services); tests wrap them.
struct SetupServices {
  std::function<void()> open_log;
  std::function<void()> start_at_login;
  // Makes the running program the user's handler of "ondrel:" links when none that works is
  // registered.
  std::function<void()> register_link_handler;
  // Spawns the start-up task (Node.js, tool warm-up) on the runtime; never awaited.
  std::function<void()> spawn_startup_task;
  // Removes what the writes and calls of an agent that has ended left behind: temporaries
  // beside the settings file, temporary image folders, and logs how many there were with the
  // job store's (`removed_job_temporaries`). Runs just after the job store is made and before
  // the other stores, and only in the agent that holds the single-instance lock (run() clears
  // it otherwise), so nothing of another running agent can be touched.
  std::function<void(std::size_t removed_job_temporaries)> remove_leftovers;
  // The three stores, created in this order; the job store loads and prunes the job files
  // before it returns, so the main thread waits for it. With `remove_leftovers` it removes the
  // temporaries of job-file writes an ended agent left, in the same reading of its folder
  // (set exactly when SetupServices::remove_leftovers is).
  std::function<jobs::JobStore(bool remove_leftovers)> make_job_store;
  std::function<cli::setup::SetupStore()> make_setup_store;
  std::function<settings::SettingsStore()> make_settings_store;
  // Spawns the HTTP server with the stores on the runtime; never awaited.
  std::function<void(jobs::JobStore, cli::setup::SetupStore, settings::SettingsStore)> spawn_server;
};

// Opens "$HOME/.ondrel/logs/ondrel.log" as the process-wide log. HOME unset or not valid
// UTF-8: no log file at all; any failure leaves logging off.
void open_agent_log();

// Removes the leftovers of an ended agent (SetupServices::remove_leftovers) under the
// current HOME and logs how many there were, `removed_job_temporaries` among them.
void remove_agent_leftovers(std::size_t removed_job_temporaries);

// The agent's steps, spawning each task on a strand of its own of `runtime`.
SetupServices default_setup_services(boost::asio::any_io_executor runtime);

// The log line that says why the settings window opened at start.
inline constexpr std::string_view kNoTrayHostNotice =
    "[tray] this desktop shows no tray icons (no StatusNotifier watcher on the session bus, no XEmbed tray "
    "manager): opening the settings window";

// Error: creating the tray icon or its menu failed; later steps have not run.
std::expected<void, std::string> run_setup(App& app, const SetupServices& services);

}  // namespace ondrel::app
