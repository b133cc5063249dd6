#pragma once
// POST /analyze: picks the tool, creates the job ("queued") and starts its analysis queue
// task without waiting for it; the outcome is seen only by polling the job.

#include "server/analysis/pipeline_config.h"
#include "server/http/handlers.h"

namespace ondrel::server {

// {"jobId": id} at once, or the "NO_CLI" error when neither the request nor the settings
// name a tool (then nothing is created). Uses services.jobs, .settings, .analysis_permits
// and .usage.
awaitable<Response> handle_analyze(AnalyzeRequest request, Services services);

// The same handler with its analyses run under `config` (tests shorten the tool's limit).
Handler<AnalyzeRequest> make_analyze_handler(PipelineConfig config);

}  // namespace ondrel::server
