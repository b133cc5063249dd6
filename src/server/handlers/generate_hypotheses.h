#pragma once
// POST /generate-hypotheses: reads the request, hands the problem to the hypothesis engine
// (server/chat/hypotheses.h), appends its insight to the job's result and returns it.

#include "core/json.h"
#include "jobs/job_store.h"
#include "server/chat/chat_config.h"
#include "server/http/response.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// 200 {"insight": ...}, or {"error": text} with 400 (no jobId or problem), 404 (no finished
// job), 500 (no adapter, tool failure, no JSON in the answer).
awaitable<Response> handle_generate_hypotheses(json body, jobs::JobStore job_store,
                                               settings::SettingsStore settings_store, ChatConfig config);

}  // namespace ondrel::server
