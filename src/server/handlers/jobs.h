#pragma once
// The read-only job routes: one job's view (GET /jobs/:id, GET /results/:id), the newest
// completed job (GET /jobs/latest) and the list of completed jobs (GET /jobs), as the store
// renders them (jobs/job_view.h). Every reply is HTTP 200 with keys sorted at every level;
// these routes change nothing.

#include <string>

#include "jobs/job_store.h"
#include "server/http/records.h"
#include "server/http/response.h"

namespace ondrel::server {

// The view, or {"error": "Job not found", "status": "not_found"}; ids match exactly.
awaitable<Response> handle_get_job(std::string job_id, jobs::JobStore job_store);

// The view of the "complete" job with the greatest created_at (only jobs of that Figma file
// when figmaFileKey is given), or {"error": "No completed job found", "status": "not_found"}.
awaitable<Response> handle_get_latest_job(LatestJobQuery query, jobs::JobStore job_store);

// {"jobs": [...]}: every "complete" job (of that Figma file when figmaFileKey is given),
// newest created_at first, as nine-key items: the view's keys without "chatHistory" and
// "error", with "figmaFileKey".
awaitable<Response> handle_list_jobs(LatestJobQuery query, jobs::JobStore job_store);

}  // namespace ondrel::server
