#pragma once
// What the agent hands to the platform's loop: the setup step on ready, the window-event
// rule, reopen, and URLs the system opens. `launch_args` is the agent's own argv: a first
// launch started with a link handles that link once the setup step has run.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/setup.h"
#include "platform/platform.h"

namespace ondrel::app {

// `app` and `services` must outlive the loop.
platform::AppCallbacks agent_callbacks(App& app, const SetupServices& services, std::vector<std::string> launch_args);

}  // namespace ondrel::app
