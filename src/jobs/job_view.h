#pragma once
// A job as the job routes show it, as JSON text with keys sorted at every level: the ten-key
// view of one job and the nine-key item of the job list (the rows of jobs/job_fields.cpp that
// each shows). The store holds a job's result as text, so both are written as a frame around
// that text.

#include <span>
#include <string>
#include <string_view>

#include "jobs/job.h"

namespace ondrel::jobs {

// The text of a job around its result: `head` + result text + `tail`.
struct TextFrame {
  std::string head;  // up to and including `"result":`
  std::string tail;  // from the comma after the result to the closing brace
};

// "chatHistory", "cli", "cliModel", "createdAt", "error", "figmaPageId", "figmaPageName",
// "jobId", "result", "status".
TextFrame view_frame(const JobRecord& record);
// "cli", "cliModel", "createdAt", "figmaFileKey", "figmaPageId", "figmaPageName", "jobId",
// "result", "status".
TextFrame list_item_frame(const JobRecord& record);

// The view with the pieces, one after the other, as its "result" (compact JSON; {"null"} for
// none). While the job is "running" its result is the partial result when there is one, else
// the stored result, else null: the store picks the pieces.
std::string view_text(const JobRecord& record, std::span<const std::string_view> result_pieces);

}  // namespace ondrel::jobs
