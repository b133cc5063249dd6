#pragma once
// The shared state the routes hand to their handlers. One `Services` value is built by
// `server::start_server`; every request's handler gets its own copy, and a copy is another
// handle on the same stores (cheap: reference counts only). Handlers use what their route
// needs and copy handles further when they start tasks of their own.

#include <memory>

namespace ondrel::jobs {
class JobStore;
}
namespace ondrel::settings {
class SettingsStore;
}
namespace ondrel::cli::setup {
class SetupStore;
}
namespace ondrel::core {
class FifoSemaphore;
}
namespace ondrel::server::system {
class Launcher;
}

namespace ondrel::server {

class UsageTracker;

struct Services {
  std::shared_ptr<jobs::JobStore> jobs;                // the job store (jobs and imported projects)
  std::shared_ptr<settings::SettingsStore> settings;  // the settings store
  std::shared_ptr<cli::setup::SetupStore> setup;      // background setup tasks
  // The one three-permit semaphore shared by the analysis queue and both chat routes;
  // created by start_server.
  std::shared_ptr<core::FifoSemaphore> analysis_permits;
  // Daily per-tool counts of completed analyses; created by start_server.
  std::shared_ptr<UsageTracker> usage;
  // Start at login (the autostart routes); start_server gives it the platform's back end.
  std::shared_ptr<const system::Launcher> launcher;
};

}  // namespace ondrel::server
