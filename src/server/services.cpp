/*
 * Builds the agent's shared state: the three given stores are moved in, and the permits and
 * launcher are made here.
 */
#include "server/services.h"

#include "server/system/launcher.h"

namespace ondrel::server {

Services::Services(jobs::JobStore jobs, settings::SettingsStore settings, cli::setup::SetupStore setup)
    : jobs(std::move(jobs)),
      settings(std::move(settings)),
      setup(std::move(setup)),
      analysis_permits(kAnalysisPermits),
      launcher(system::make_launcher()) {}

}  // namespace ondrel::server
