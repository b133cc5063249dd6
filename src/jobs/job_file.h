#pragma once
// The job file `~/.ondrel/jobs/<job_id>.json`: its exact text and the rules for reading it back.
//
// Text: two-space pretty print, top-level members in a fixed order (optional ones left out
// when absent), "error" and chat messages in declaration order, every object inside
// "result" sorted by key, no newline at the end.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/job.h"

namespace ondrel::jobs {

// The file text of a job: its record, and its result given as compact JSON text ("null" for
// none), laid out as a two-space dump of the value would be.
std::string render_job_file(const JobRecord& record, std::string_view result_text);

// Reads a job file. Refused (the reason is for tests and diagnostics only): text that is not
// one JSON object, a key repeated anywhere, a missing required member ("job_id",
// "project_id", "cli", "status"), a value of the wrong type (null counts as absent only for
// the optional members). Unknown keys are ignored; a missing "created_at" is filled with the
// time of reading.
std::expected<Job, std::string> parse_job_file(std::string_view text);

// A job file as the store keeps it: the record, and the result as its compact JSON text (none
// for a missing or null result).
struct StoredJob {
  JobRecord record;
  std::optional<std::string> result_text;
};

// parse_job_file for the store's start, which keeps results as text: the same files taken or
// refused, the same record, and the result text core::dump gives for the value parse_job_file
// reads. A file as the agent writes it is checked and its result laid out compact in one pass,
// with no tree of it built.
std::expected<StoredJob, std::string> read_stored_job(std::string_view text);

// Whether `job_id` may name a file inside the jobs folder: not empty, not "." or "..", and
// without "/" or NUL. Files carrying any other id are skipped at load.
bool is_safe_job_id(std::string_view job_id);

}  // namespace ondrel::jobs
