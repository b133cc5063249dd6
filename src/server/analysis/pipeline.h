#pragma once
// One analysis from POST /analyze to its job's end. Its queue task waits, in arrival order,
// for one of the shared `analysis_permits`, runs the pipeline while it holds the permit,
// counts a completed analysis in the day's usage and only then gives the permit back. The
// pipeline takes the job from "running" to "complete" or "failed": project lookup, prompts,
// marker drawing, the tool run (two passes where the adapter offers them, else one combined
// prompt), JSON extraction, marker positions, model name and completion. Every outcome goes
// into the job and the log; nothing is returned.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "cli/registry.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/usage_tracker.h"

namespace ondrel::server {

// Every tool call of an analysis ends after this long.
inline constexpr std::chrono::milliseconds kAnalysisTimeout{300'000};

// What an analysis run may be told from outside: the tool's time limit and where adapters
// come from. The defaults are the agent's own; tests shorten the limit or hand in adapters.
struct PipelineConfig {
  std::chrono::milliseconds tool_timeout = kAnalysisTimeout;
  // The adapter for a tool id.
  std::function<cli::AdapterResult(std::string_view)> adapter_source = cli::get_adapter;
};

// One analysis, handed down whole from its route to the job's end: the job it fills, what
// it analyses, and the handles it shares with every other analysis. A copy shares the
// handles.
struct Analysis {
  jobs::JobStore jobs;
  std::string job_id;
  std::string project_id;
  std::string cli;                   // the tool id, from the request or the settings
  std::optional<std::string> lang;   // the answer's language, when the request names one
  core::FifoSemaphore permits;       // the shared analysis permits
  UsageTracker usage;                // counts the analysis once its job is "complete"
  PipelineConfig config;
};

// Starts the analysis' queue task on `executor` without waiting for it, with a watcher that
// fails the job should the task itself end by an exception. A pipeline that throws fails the
// job with "CLI_ERROR", "internal error: <what>" while the permit is still held, so no job is
// left "running" and no permit is lost; a permit wait that fails fails the job with
// "SEMAPHORE_CLOSED". Each failure step of the pipeline calls fail_job with its kind and
// message and ends the run. No lock is held across an await.
void start_analysis(const boost::asio::any_io_executor& executor, Analysis analysis);

}  // namespace ondrel::server
