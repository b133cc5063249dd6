#pragma once
// POST /generate-hypotheses: reads the request, hands the problem to the hypothesis engine
// (server/chat/hypotheses.h), appends its insight to the job's result and returns it.

#include "server/chat/chat_config.h"
#include "server/http/handlers.h"

namespace ondrel::server {

// 200 {"insight": ...}, or {"error": text} with 400 (no jobId or problem), 404 (no finished
// job), 500 (no adapter, tool failure, no JSON in the answer).
awaitable<Response> handle_generate_hypotheses(json body, Services services, ChatConfig config = {});

// The route-table slot, bound to `config`.
Handler<json> generate_hypotheses_handler(ChatConfig config = {});

}  // namespace ondrel::server
