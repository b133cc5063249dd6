#include "server/handlers/jobs.h"

#include "jobs/job_store.h"

namespace ondrel::server {
namespace {

json optional_text(std::optional<std::string>& value) { return value ? json(std::move(*value)) : json(nullptr); }
json optional_value(std::optional<json>& value) { return value ? std::move(*value) : json(nullptr); }

// The keys a list item and the view share; the job's big members are moved, not copied.
json common_keys(jobs::Job& job, json result) {
  return json{
      {"cli", std::move(job.cli)},
      {"cliModel", optional_text(job.cli_model)},
      {"createdAt", std::move(job.created_at)},
      {"figmaPageId", optional_text(job.figma_page_id)},
      {"figmaPageName", optional_text(job.figma_page_name)},
      {"jobId", std::move(job.job_id)},
      {"result", std::move(result)},
      {"status", std::move(job.status)},
  };
}

json list_item(jobs::Job job) {
  json item = common_keys(job, optional_value(job.result));
  item["figmaFileKey"] = optional_text(job.figma_file_key);
  return item;
}

Response not_found(std::string_view text) { return json_response(json{{"error", text}, {"status", "not_found"}}); }

}  // namespace

json job_view(jobs::Job job) {
  json result = job.status == jobs::status::running && job.partial_result ? optional_value(job.partial_result)
                                                                          : optional_value(job.result);
  json chat = json::array();
  for (auto& message : job.chat_history) chat.push_back(json(message));
  json error = job.error ? json(*job.error) : json(nullptr);
  json view = common_keys(job, std::move(result));
  view["chatHistory"] = std::move(chat);
  view["error"] = std::move(error);
  return view;
}

awaitable<Response> handle_get_job(std::string job_id, Services services) {
  auto job = services.jobs->get_job(job_id);
  if (!job) co_return not_found("Job not found");
  co_return json_response(job_view(std::move(*job)));
}

awaitable<Response> handle_get_latest_job(LatestJobQuery query, Services services) {
  auto job = services.jobs->latest_complete_job(query.figma_file_key);
  if (!job) co_return not_found("No completed job found");
  co_return json_response(job_view(std::move(*job)));
}

awaitable<Response> handle_list_jobs(LatestJobQuery query, Services services) {
  // The list can be hundreds of megabytes: every reply written while it is unchanged shares
  // one text, however slowly its client reads.
  auto text = services.jobs->shared_listing(query.figma_file_key, [](std::vector<jobs::Job> list) {
    json items = json::array();
    for (auto& job : list) items.push_back(list_item(std::move(job)));
    return core::dump(json{{"jobs", std::move(items)}});
  });
  co_return shared_json_response(std::move(text));
}

}  // namespace ondrel::server
