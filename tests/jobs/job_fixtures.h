#pragma once
// Jobs and file helpers shared by the job tests.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.h"
#include "jobs/job.h"
#include "jobs/job_file.h"
#include "jobs/job_view.h"
#include "jobs/timestamp.h"

namespace ondrel::jobs::test {

inline std::string read_fixture(const std::string& name) {
  return core::read_file(std::filesystem::path(ONDREL_TEST_FIXTURES) / "jobs" / name).value();
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A job of `record` with `result`.
inline Job job_of(JobRecord record, std::optional<json> result = std::nullopt) {
  Job job;
  static_cast<JobRecord&>(job) = std::move(record);
  job.result = std::move(result);
  return job;
}

// The records behind tests/fixtures/jobs/complete_job.json and failed_job.json.
inline Job golden_complete_job() {
  // Keys deliberately out of order: the file must hold them sorted.
  return job_of({.job_id = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                 .project_id = "9a8b7c6d-5e4f-4321-9876-543210fedcba",
                 .cli = "claude",
                 .status = "complete",
                 .created_at = "2025-03-14T09:26:53.589+00:00"},
                json::parse(R"({"overallScore": 72, "journey": [{"title": "Sign in", "step": 1, "frameId": "1:2"}],
    "insights": [{"title": "Low contrast", "severity": "high", "journeyStepIndex": 0, "tags": [], "evidence": {}}],
    "flowSummary": "Log in, then \"browse\".",
    "_markerPositions": [{"y": 20, "x": 10.5, "number": 1, "frameName": "Login", "frameId": "1:2"}]})"));
}

inline Job golden_failed_job() {
  return job_of({
      .job_id = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9",
      .project_id = "11111111-2222-4333-8444-555555555555",
      .cli = "gemini",
      .status = "failed",
      .error = JobError{"CLI_ERROR", "Gemini CLI failed: \"quota\"\nexit 1"},
      .chat_history = {{"user", "\xEC\x99\x9C \xEC\x8B\xA4\xED\x8C\xA8\xED\x96\x88\xEB\x82\x98\xEC\x9A\x94? \xE2\x9C\x93"},
                       {"assistant", "tab\there, esc\x1b, slash\\ and DEL\x7f"}},
      .cli_session_id = "sess-42",
      .created_at = "2025-01-02T03:04:05+00:00",
      .figma_file_key = "AbC123",
      .figma_page_id = "0:1",
      .figma_page_name = "Checkout \xE2\x80\x93 v2",
      .cli_model = "gemini-2.5-pro",
  });
}

// A finished job with the given id and creation time.
inline Job finished_job(std::string id, std::string created_at, std::string status = "complete") {
  return job_of({.job_id = std::move(id),
                 .project_id = "p",
                 .cli = "claude",
                 .status = std::move(status),
                 .created_at = std::move(created_at)},
                json{{"insights", json::array()}});
}

// The compact text of the job's result, as the store holds it ("null" for none).
inline std::string result_text(const Job& job) { return job.result ? core::dump(*job.result) : "null"; }

// The job's file text.
inline std::string file_text(const Job& job) { return render_job_file(job, result_text(job)); }

// The job's view made from its values: while it is running, its partial result when it has
// one, else its result.
inline std::string view_of(const Job& job) {
  const bool partial = job.status == status::running && job.partial_result;
  const std::string result = partial ? core::dump(*job.partial_result) : result_text(job);
  const std::string_view pieces[] = {result};
  return view_text(job, pieces);
}

inline std::string ago(std::chrono::seconds age) {
  return format_rfc3339_utc(std::chrono::system_clock::now() - age);
}

// A creation time ten days back (well inside the prune limit) plus `offset` seconds, in whole
// seconds, with `fraction` (such as ".5") inserted; texts sort as their times do.
inline std::string recent(int offset, const std::string& fraction = "") {
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(240);
  std::string text = format_rfc3339_utc(base + std::chrono::seconds(offset));
  return text.insert(text.size() - 6, fraction);
}

// Writes `job` as `<dir>/<file_name>` (default: its own id) in the file form.
inline void write_job(const std::filesystem::path& dir, const Job& job, std::string file_name = "") {
  if (file_name.empty()) file_name = job.job_id + ".json";
  core::create_dirs(dir, 0700).value();
  core::write_file_atomic(dir / file_name, file_text(job), 0600).value();
}

}  // namespace ondrel::jobs::test
