#pragma once
// One analysis job and its two companion records, as the job store hands them out and the job
// file holds them. Plain values: copying a Job copies everything, including the result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrel::jobs {

// The `status` texts, compared exactly.
namespace status {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view failed = "failed";
// Never set by the system; only met in files written by other means. Chat accepts it as finished.
inline constexpr std::string_view partial = "partial";
}  // namespace status

// The error kinds stored in JobError::type.
namespace error_kind {
inline constexpr std::string_view not_found = "NOT_FOUND";
inline constexpr std::string_view invalid_data = "INVALID_DATA";
inline constexpr std::string_view cli_error = "CLI_ERROR";
inline constexpr std::string_view annotate_error = "ANNOTATE_ERROR";
inline constexpr std::string_view image_error = "IMAGE_ERROR";
inline constexpr std::string_view io_error = "IO_ERROR";
inline constexpr std::string_view parse_error = "PARSE_ERROR";
inline constexpr std::string_view semaphore_closed = "SEMAPHORE_CLOSED";
}  // namespace error_kind

// "complete" or "failed": the jobs that are written to disk and may be evicted.
bool is_finished(std::string_view job_status);

// "complete" or "partial": the jobs whose result a chat or a hypothesis request may use.
bool is_analysed(std::string_view job_status);

struct JobError {
  std::string type;
  std::string message;

  bool operator==(const JobError&) const = default;
};

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

// As JSON values (HTTP replies) these come out with sorted keys:
// {"message","type"} and {"content","role"}.
void to_json(json& out, const JobError& error);
void to_json(json& out, const ChatMessage& message);

// What the job file and the job routes show of a job besides its result. Each member is one
// row of the field table (jobs/job_fields.cpp), which gives its keys, where it is shown and how
// it is read; the file's order and the routes' byte order come from there.
struct JobRecord {
  std::string job_id;
  std::string project_id;
  std::string cli;
  std::string status;
  std::optional<JobError> error;
  std::vector<ChatMessage> chat_history;  // oldest first, at most 50
  std::optional<std::string> cli_session_id;
  std::string created_at;  // RFC 3339, see default_created_at
  std::optional<std::string> figma_file_key;
  std::optional<std::string> figma_page_id;
  std::optional<std::string> figma_page_name;
  std::optional<std::string> cli_model;

  bool operator==(const JobRecord&) const = default;
};

// A job as a value: its record, its result, and what is kept in memory only.
struct Job : JobRecord {
  std::optional<json> result;
  // In memory only; never written to the job file.
  std::optional<std::string> ui_context;
  // A running job's result so far, as handed to the store; `JobStore::get_job` leaves it empty
  // (a long one is costly to copy), `JobStore::partial_result` reads it.
  std::optional<json> partial_result;

  bool operator==(const Job&) const = default;
};

// The current UTC time in the creation-time form ("...+00:00", fraction only when non-zero),
// whose byte order is time order.
std::string default_created_at();

// A new "queued" job with a fresh id and creation time; the three Figma fields as given.
Job make_queued_job(std::string project_id, std::string cli, std::optional<std::string> figma_file_key,
                    std::optional<std::string> figma_page_id, std::optional<std::string> figma_page_name);

}  // namespace ondrel::jobs
