#pragma once
// POST /analyze: picks the tool, creates the job ("queued") and starts its analysis queue
// task without waiting for it; the outcome is seen only by polling the job.

#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/pipeline.h"
#include "server/analysis/usage_tracker.h"
#include "server/http/records.h"
#include "server/http/response.h"
#include "settings/settings_store.h"

namespace ondrel::server {

// {"jobId": id} at once, or the "NO_CLI" error when neither the request nor the settings
// name a tool (then nothing is created). The analysis waits for one of `permits`, runs under
// `config` and counts a completed job in `usage`.
awaitable<Response> handle_analyze(AnalyzeRequest request, jobs::JobStore job_store,
                                   settings::SettingsStore settings_store, core::FifoSemaphore permits,
                                   UsageTracker usage, PipelineConfig config);

}  // namespace ondrel::server
