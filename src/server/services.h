#pragma once
// The shared state of the agent's routes, built complete once (server::start_server, or a
// test's own temporary HOME). Each member is a handle: a copy shares the one store,
// semaphore, tracker or launcher (cheap: reference counts only). The route table hands each
// handler the handles it uses; handlers copy them further when they start tasks of their own.
// A handle that needs nothing from outside is made here, where it is declared.

#include <cstddef>
#include <memory>
#include <utility>

#include "cli/setup/setup_store.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/usage_tracker.h"
#include "server/system/launcher.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// The one semaphore shared by the analysis queue and both chat routes.
inline constexpr std::size_t kAnalysisPermits = 3;

struct Services {
  // The three stores as given.
  Services(jobs::JobStore jobs, settings::SettingsStore settings, cli::setup::SetupStore setup)
      : jobs(std::move(jobs)), settings(std::move(settings)), setup(std::move(setup)) {}

  jobs::JobStore jobs;  // jobs and imported projects
  settings::SettingsStore settings;
  cli::setup::SetupStore setup;  // background setup tasks
  core::FifoSemaphore analysis_permits{kAnalysisPermits};
  UsageTracker usage;  // daily per-tool counts of completed analyses, empty at start
  // The platform's start-at-login launcher with its fixed values: one of several back ends
  // behind one interface, so shared by pointer; never null.
  std::shared_ptr<const system::Launcher> launcher = system::make_launcher();
};

}  // namespace ondrel::server
