#include "server/handlers/jobs.h"

#include "core/cpu_pool.h"
#include "jobs/job_store.h"

namespace ondrel::server {
namespace {

Response not_found(std::string_view text) { return json_response(json{{"error", text}, {"status", "not_found"}}); }

// A view's pieces, written where they lie.
Response view_response(std::shared_ptr<const jobs::ViewText> view) {
  const auto& pieces = view->pieces();
  return shared_json_response(std::shared_ptr<const std::vector<std::string_view>>(std::move(view), &pieces));
}

}  // namespace

awaitable<Response> handle_get_job(std::string job_id, jobs::JobStore job_store) {
  // A view already made for the job as it is (a running job being polled) is sent at once.
  // Any other is made on the CPU pool, since a job's view may be tens of megabytes of JSON,
  // so that the connection's thread, and the tool runs it reads, go on meanwhile.
  auto text = job_store.made_view(job_id);
  if (!text) text = co_await core::on_cpu_pool([&] { return job_store.shared_view(job_id); });
  if (!text) co_return not_found("Job not found");
  co_return view_response(std::move(text));
}

awaitable<Response> handle_get_latest_job(LatestJobQuery query, jobs::JobStore job_store) {
  auto text = co_await core::on_cpu_pool([&] { return job_store.latest_complete_view(query.figma_file_key); });
  if (!text) co_return not_found("No completed job found");
  co_return view_response(std::move(text));
}

awaitable<Response> handle_list_jobs(LatestJobQuery query, jobs::JobStore job_store) {
  // The list can be hundreds of megabytes: every reply written while it is unchanged shares
  // one text, however slowly its client reads. One already made is sent at once, with no
  // trip to the CPU pool.
  auto text = job_store.made_listing(query.figma_file_key);
  if (!text) text = co_await core::on_cpu_pool([&] { return job_store.shared_listing(query.figma_file_key); });
  co_return shared_json_response(std::move(text));
}

}  // namespace ondrel::server
