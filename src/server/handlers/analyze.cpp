#include "server/handlers/analyze.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "jobs/job_store.h"
#include "server/analysis/queue.h"
#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

Response no_cli_response() {
  return json_response(
      json{{"error", {{"message", "No CLI selected. Set activeCli in settings."}, {"type", "NO_CLI"}}}});
}

awaitable<Response> analyze(AnalyzeRequest request, Services services, PipelineConfig config) {
  std::optional<std::string> cli = std::move(request.cli);
  if (!cli) cli = services.settings->get().active_cli;
  if (!cli) co_return no_cli_response();

  // The figma texts were read at import: nothing here parses the document.
  auto project = services.jobs->get_project(request.project_id);
  static const jobs::ImportedProject kNoProject;
  const jobs::ImportedProject& facts = project ? *project : kNoProject;
  std::string job_id = services.jobs->create_job(request.project_id, *cli, facts.figma_file_key, facts.figma_page_id,
                                                 facts.figma_page_name);

  auto executor = co_await boost::asio::this_coro::executor;
  start_analysis_queue_task(executor, *services.jobs, job_id, std::move(request.project_id), std::move(*cli),
                            std::move(request.lang), *services.analysis_permits, *services.usage, std::move(config));
  co_return json_text_response(to_json_text(AnalyzeResponse{std::move(job_id)}));
}

}  // namespace

awaitable<Response> handle_analyze(AnalyzeRequest request, Services services) {
  co_return co_await analyze(std::move(request), std::move(services), PipelineConfig{});
}

Handler<AnalyzeRequest> make_analyze_handler(PipelineConfig config) {
  return [config = std::move(config)](AnalyzeRequest request, Services services) {
    return analyze(std::move(request), std::move(services), config);
  };
}

}  // namespace ondrel::server
