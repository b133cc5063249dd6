/*
 * Settles which tool runs an analysis, records the job, hands it to the pipeline and answers with
 * the job's id. The order matters: the tool must be known before a job is created, and the job
 * must exist before `start_analysis` receives its id.
 */
#include "server/handlers/analyze.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "jobs/job_store.h"
#include "server/analysis/pipeline.h"
#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

Response no_cli_response() {
  return json_response(
      json{{"error", {{"message", "No CLI selected. Set activeCli in settings."}, {"type", "NO_CLI"}}}});
}

}  // namespace

awaitable<Response> handle_analyze(AnalyzeRequest request, jobs::JobStore job_store,
                                   settings::SettingsStore settings_store, core::FifoSemaphore permits,
                                   UsageTracker usage, PipelineConfig config) {
  std::optional<std::string> cli = std::move(request.cli);
  // The settings are read only when the request carries no tool at all; an empty name in the
  // request still counts as one.
  if (!cli) cli = settings_store.get().active_cli;
  if (!cli) co_return no_cli_response();

  // The figma texts were read at import: nothing here parses the document.
  auto project = job_store.projects().get_project(request.project_id);
  // Stands in for an unknown project, so the job is created all the same, with default figma
  // facts. Static, because `facts` refers to it.
  static const jobs::ImportedProject kNoProject;
  const jobs::ImportedProject& facts = project ? *project : kNoProject;
  std::string job_id =
      job_store.create_job(request.project_id, *cli, facts.figma_file_key, facts.figma_page_id, facts.figma_page_name);

  // Moves from `request` and `cli`, so it must follow `create_job`, which still reads them.
  // `job_id` is copied because the reply needs it too.
  Analysis analysis{.jobs = job_store,
                    .job_id = job_id,
                    .project_id = std::move(request.project_id),
                    .cli = std::move(*cli),
                    .lang = std::move(request.lang),
                    .permits = std::move(permits),
                    .usage = std::move(usage),
                    .config = std::move(config)};
  auto executor = co_await boost::asio::this_coro::executor;
  start_analysis(executor, std::move(analysis));
  co_return json_text_response(to_json_text(AnalyzeResponse{std::move(job_id)}));
}

}  // namespace ondrel::server
