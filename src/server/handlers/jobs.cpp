#include "server/handlers/jobs.h"

#include "core/cpu_pool.h"
#include "jobs/job_store.h"

namespace ondrel::server {
namespace {

json optional_text(std::optional<std::string>& value) { return value ? json(std::move(*value)) : json(nullptr); }
json optional_value(std::optional<json>& value) { return value ? std::move(*value) : json(nullptr); }

// The keys of a list item but figmaFileKey; the job's big members are moved, not copied.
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

std::string job_view_text(const jobs::Job& job) {
  const bool partial = job.status == jobs::status::running && job.partial_result;
  const std::optional<json>& result = partial ? job.partial_result : job.result;
  json chat = json::array();
  for (const auto& message : job.chat_history) chat.push_back(json(message));
  const auto text = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
  // Written member by member, keys in byte order as a dump would give them, so that the
  // result, which may be hundreds of megabytes, is dumped where it lies and never copied.
  std::string out = "{\"chatHistory\":" + core::dump(chat);
  out += ",\"cli\":" + core::dump(json(job.cli));
  out += ",\"cliModel\":" + core::dump(text(job.cli_model));
  out += ",\"createdAt\":" + core::dump(json(job.created_at));
  out += ",\"error\":" + core::dump(job.error ? json(*job.error) : json(nullptr));
  out += ",\"figmaPageId\":" + core::dump(text(job.figma_page_id));
  out += ",\"figmaPageName\":" + core::dump(text(job.figma_page_name));
  out += ",\"jobId\":" + core::dump(json(job.job_id));
  out += ",\"result\":";
  if (result) {
    core::append_dump(out, *result);
  } else {
    out += "null";
  }
  out += ",\"status\":" + core::dump(json(job.status));
  out += '}';
  return out;
}

awaitable<Response> handle_get_job(std::string job_id, Services services) {
  // A job's view may be tens of megabytes of JSON: rendered on the CPU pool, so that the
  // connection's thread, and the tool runs it reads, go on meanwhile.
  auto text = co_await core::on_cpu_pool([&] { return services.jobs->render_job(job_id, job_view_text); });
  if (!text) co_return not_found("Job not found");
  co_return json_text_response(std::move(*text));
}

awaitable<Response> handle_get_latest_job(LatestJobQuery query, Services services) {
  auto text = co_await core::on_cpu_pool(
      [&] { return services.jobs->render_latest_complete_job(query.figma_file_key, job_view_text); });
  if (!text) co_return not_found("No completed job found");
  co_return json_text_response(std::move(*text));
}

awaitable<Response> handle_list_jobs(LatestJobQuery query, Services services) {
  // The list can be hundreds of megabytes: every reply written while it is unchanged shares
  // one text, however slowly its client reads.
  auto text = co_await core::on_cpu_pool([&] {
    return services.jobs->shared_listing(query.figma_file_key, [](std::vector<jobs::Job> list) {
      json items = json::array();
      for (auto& job : list) items.push_back(list_item(std::move(job)));
      return core::dump(json{{"jobs", std::move(items)}});
    });
  });
  co_return shared_json_response(std::move(text));
}

}  // namespace ondrel::server
