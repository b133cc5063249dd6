/*
 * Turns a request body into a question for the hypothesis engine and stores the insight that comes
 * back. The body is checked first, then the job, then the adapter, so a refused request never
 * reaches the tool. The job's result changes only after the engine has succeeded.
 */
#include "server/handlers/generate_hypotheses.h"

#include <utility>

#include "cli/registry.h"
#include "jobs/job_store.h"
#include "server/chat/hypotheses.h"
#include "settings/settings_store.h"

namespace ondrel::server {
namespace {

Response error_reply(std::string_view text, Status status) {
  return json_response(json{{"error", text}}, status);
}

}  // namespace

awaitable<Response> handle_generate_hypotheses(json body, jobs::JobStore job_store,
                                               settings::SettingsStore settings_store, ChatConfig config) {
  // A missing jobId becomes an empty text, which the check below refuses together with an empty
  // problem.
  const std::string job_id(core::text_or(body, "jobId", ""));
  HypothesisQuestion question;
  question.problem = core::text_or(body, "problem", "");
  // Only a non-negative integer counts; anything else is step 0.
  question.step_index = core::unsigned_member(body, "stepIndex").value_or(0);
  if (const std::string* lang = core::text_member(body, "lang")) question.lang = *lang;
  if (job_id.empty() || question.problem.empty()) {
    co_return error_reply("Missing jobId or problem", Status::bad_request);
  }

  auto job = job_store.get_job(job_id);
  // An unknown job and an unfinished one get the same 404, so the caller cannot tell them apart.
  if (!job || !jobs::is_analysed(job->status)) co_return error_reply("Job not found or not complete", Status::not_found);

  const auto active_cli = settings_store.get().active_cli;
  auto adapter = cli::get_adapter(hypothesis_tool(*job, active_cli));
  if (!adapter) co_return error_reply(adapter.error().display(), Status::internal_server_error);

  auto insight = co_await generate_hypotheses(**adapter, *job, std::move(question), config.hypothesis_timeout);
  if (!insight) co_return error_reply(insight.error(), Status::internal_server_error);
  // Must stay ahead of the reply, which moves the insight away.
  job_store.append_insight(job_id, *insight);
  co_return json_response(json{{"insight", std::move(*insight)}});
}

}  // namespace ondrel::server
