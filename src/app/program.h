#pragma once

namespace ondrel::app {

// The whole program: start-up, the event loop, the agent's services. A later launch hands
// over to the running agent and returns 0 (1 when that agent does not answer); the agent
// itself ends inside the event loop with the status of the exit it was asked for.
int run(int argc, char** argv);

}  // namespace ondrel::app
