#pragma once
// A route table for the HTTP core's own tests.

#include "server/http/router.h"

namespace ondrel::testing {

// The agent's route table with handlers that answer what they were given, as JSON with
// "route" naming the handler; the chat stream answers a delta line with the message and a
// done line.
server::RouteTable echo_routes();

}  // namespace ondrel::testing
