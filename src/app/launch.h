#pragma once
// A later launch of the agent, handed over by the single-instance guard. The desktop opens
// the agent's links by launching it with the URL, so a launch carrying "ondrel:" URLs is
// the deep-link event and leaves the settings window alone; any other launch brings the
// settings window up.

#include "app/app.h"
#include "app/single_instance.h"

namespace ondrel::app {

// Any thread.
void on_second_launch(App& app, const LaunchRequest& launch);

}  // namespace ondrel::app
