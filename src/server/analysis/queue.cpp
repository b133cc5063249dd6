#include "server/analysis/queue.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "server/analysis/pipeline.h"

namespace ondrel::server {
namespace asio = boost::asio;

namespace {

// A fault inside an analysis fails its job, so that it never stays "queued" or "running";
// a job that already ended keeps its outcome.
void fail_after_fault(jobs::JobStore& jobs, const std::string& job_id, const std::string& what) {
  core::log_error("[analysis] internal error job=" + job_id + " err=" + core::escape_controls(what));
  auto status = jobs.job_status(job_id);
  if (!status || jobs::is_finished(*status)) return;
  jobs.fail_job(job_id, std::string(jobs::error_kind::cli_error), "internal error: " + what);
}

asio::awaitable<void> watch_queue_task(core::JoinHandle<void> task, jobs::JobStore jobs,
                                       std::string job_id) {
  auto outcome = co_await task.join();
  if (!outcome) fail_after_fault(jobs, job_id, outcome.error().message);
}

}  // namespace

asio::awaitable<void> analysis_queue_task(jobs::JobStore jobs, std::string job_id,
                                          std::string project_id, std::string cli, std::optional<std::string> lang,
                                          core::FifoSemaphore permits,
                                          UsageTracker usage, PipelineConfig config) {
  std::optional<core::Permit> permit;
  try {
    permit.emplace(co_await permits.acquire());
  } catch (const boost::system::system_error&) {
    // Our semaphore is never closed; a wait that is cut off is its only way to fail.
  }
  if (!permit) {
    jobs.fail_job(job_id, std::string(jobs::error_kind::semaphore_closed), "Analysis queue closed");
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto pipeline = core::spawn(executor, run_analysis(jobs, job_id, std::move(project_id), cli, std::move(lang),
                                                     std::move(config)));
  auto finished = co_await pipeline.join();
  if (!finished) fail_after_fault(jobs, job_id, finished.error().message);

  if (jobs.job_status(job_id) == jobs::status::complete) usage.increment(cli);
  permit->release();
}

void start_analysis_queue_task(const asio::any_io_executor& executor, jobs::JobStore jobs,
                               std::string job_id, std::string project_id, std::string cli,
                               std::optional<std::string> lang, core::FifoSemaphore permits,
                               UsageTracker usage, PipelineConfig config) {
  auto task = core::spawn(executor, analysis_queue_task(jobs, job_id, std::move(project_id), std::move(cli),
                                                       std::move(lang), std::move(permits), std::move(usage),
                                                       std::move(config)));
  // The watcher only waits and, at worst, fails the job; it has nothing left to report.
  (void)core::spawn(executor, watch_queue_task(std::move(task), std::move(jobs), std::move(job_id)));
}

}  // namespace ondrel::server
