#pragma once
// One analysis from "running" to "complete" or "failed": project lookup, prompts, marker
// drawing, the tool run (two passes where the adapter offers them, else one combined prompt),
// JSON extraction, marker positions, model name and completion. Every outcome goes into the
// job and the log; nothing is returned.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_store.h"
#include "server/analysis/pipeline_config.h"

namespace ondrel::server {

// Runs the pipeline for `job_id` to its end. Each failure step calls fail_job with its kind
// and message and ends the run. Holds no lock across an await. An exception escaping it is
// a fault; the queue task turns it into a failed job.
boost::asio::awaitable<void> run_analysis(jobs::JobStore jobs, std::string job_id,
                                          std::string project_id, std::string cli,
                                          std::optional<std::string> lang, PipelineConfig config = {});

// The language as the start line shows it: None, or Some("ko") with debug escapes.
std::string lang_debug(const std::optional<std::string>& lang);

}  // namespace ondrel::server
