#pragma once
// The analysis queue: one task per analysis waits, in arrival order, for one of the shared
// `analysis_permits`, runs the pipeline while it holds the permit, counts a completed
// analysis in the day's usage and only then gives the permit back.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/pipeline_config.h"
#include "server/analysis/usage_tracker.h"

namespace ondrel::server {

// The queue task of one job. A job whose pipeline throws is failed with "CLI_ERROR",
// "internal error: <what>" while the permit is still held, so no job is left "running" and
// no permit is lost. A permit wait that fails fails the job with "SEMAPHORE_CLOSED".
boost::asio::awaitable<void> analysis_queue_task(jobs::JobStore jobs, std::string job_id,
                                                 std::string project_id, std::string cli,
                                                 std::optional<std::string> lang,
                                                 core::FifoSemaphore permits,
                                                 UsageTracker usage, PipelineConfig config = {});

// Starts analysis_queue_task on `executor` without waiting for it, with a watcher that
// fails the job should the task itself end by an exception.
void start_analysis_queue_task(const boost::asio::any_io_executor& executor, jobs::JobStore jobs,
                               std::string job_id, std::string project_id, std::string cli,
                               std::optional<std::string> lang, core::FifoSemaphore permits,
                               UsageTracker usage, PipelineConfig config = {});

}  // namespace ondrel::server
