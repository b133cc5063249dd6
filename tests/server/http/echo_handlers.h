#pragma once
// A route table for the HTTP core's own tests.

#include "server/http/handlers.h"

namespace ondrel::testing {

// Handlers for every route that answer what they were given, as JSON with "route" naming
// the slot; the chat stream answers a delta line with the message and a done line.
server::Handlers echo_handlers();

}  // namespace ondrel::testing
