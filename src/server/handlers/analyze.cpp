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

// figma.<key> of the imported document when it is a text (an empty one too).
std::optional<std::string> figma_text(const json* project, std::string_view key) {
  const json* figma = project ? core::object_member(*project, "figma") : nullptr;
  const std::string* value = figma ? core::text_member(*figma, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

Response no_cli_response() {
  return json_response(
      json{{"error", {{"message", "No CLI selected. Set activeCli in settings."}, {"type", "NO_CLI"}}}});
}

awaitable<Response> analyze(AnalyzeRequest request, Services services, PipelineConfig config) {
  std::optional<std::string> cli = std::move(request.cli);
  if (!cli) cli = services.settings->get().active_cli;
  if (!cli) co_return no_cli_response();

  std::shared_ptr<const json> project = services.jobs->get_project(request.project_id);
  std::string job_id = services.jobs->create_job(request.project_id, *cli, figma_text(project.get(), "fileKey"),
                                                 figma_text(project.get(), "pageId"),
                                                 figma_text(project.get(), "pageName"));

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
