#pragma once
// The shared state the routes hand to their handlers. One `Services` value is built by
// `server::start_server`; every request's handler gets its own copy. Each member is a handle
// (a copy shares the one store, semaphore, tracker or launcher; cheap: reference counts
// only), absent until whoever builds the services provides it. Handlers use what their route
// needs and copy handles further when they start tasks of their own.

#include <memory>
#include <optional>

#include "cli/setup/setup_store.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/usage_tracker.h"
#include "settings/settings_store.h"

namespace ondrel::server::system {
class Launcher;
}

namespace ondrel::server {

struct Services {
  std::optional<jobs::JobStore> jobs;                // the job store (jobs and imported projects)
  std::optional<settings::SettingsStore> settings;  // the settings store
  std::optional<cli::setup::SetupStore> setup;      // background setup tasks
  // The one three-permit semaphore shared by the analysis queue and both chat routes;
  // created by start_server.
  std::optional<core::FifoSemaphore> analysis_permits;
  // Daily per-tool counts of completed analyses; created by start_server.
  std::optional<UsageTracker> usage;
  // Start at login (the autostart routes); start_server gives it the platform's back end.
  // One of several back ends behind one interface, so shared by pointer.
  std::shared_ptr<const system::Launcher> launcher;
};

}  // namespace ondrel::server
