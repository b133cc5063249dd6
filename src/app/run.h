#pragma once

namespace ondrel::app {

// The whole program: start-up, the event loop, the agent's services. Returns the exit status.
int run(int argc, char** argv);

}  // namespace ondrel::app
