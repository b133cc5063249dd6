/*
 * Sorts job statuses into two overlapping groups, gives errors and chat messages their JSON form,
 * and builds new jobs. "complete" is in both groups, "failed" only among the finished and
 * "partial" only among the analysed, so neither test can stand in for the other.
 */
#include "jobs/job.h"

#include "core/uuid.h"
#include "jobs/timestamp.h"

namespace ondrel::jobs {

bool is_finished(std::string_view job_status) {
  return job_status == status::complete || job_status == status::failed;
}

bool is_analysed(std::string_view job_status) {
  return job_status == status::complete || job_status == status::partial;
}

void to_json(json& out, const JobError& error) { out = json{{"type", error.type}, {"message", error.message}}; }

void to_json(json& out, const ChatMessage& message) {
  out = json{{"role", message.role}, {"content", message.content}};
}

std::string default_created_at() { return now_rfc3339(); }

Job make_queued_job(std::string project_id, std::string cli, std::optional<std::string> figma_file_key,
                    std::optional<std::string> figma_page_id, std::optional<std::string> figma_page_name) {
  // Members not set below, such as the error, chat history and result, start out empty.
  Job job;
  job.job_id = core::new_uuid_v4();
  job.project_id = std::move(project_id);
  job.cli = std::move(cli);
  job.status = status::queued;
  job.created_at = default_created_at();
  job.figma_file_key = std::move(figma_file_key);
  job.figma_page_id = std::move(figma_page_id);
  job.figma_page_name = std::move(figma_page_name);
  return job;
}

}  // namespace ondrel::jobs
