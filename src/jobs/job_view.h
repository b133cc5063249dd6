#pragma once
// A job as the job routes show it, as JSON text with keys sorted at every level: the ten-key
// view of one job and the nine-key item of the job list. A finished job's result is held as
// its compact text (see JobStore), so both are written around a result text as well as
// around a result value; the bytes are the same either way.

#include <span>
#include <string>
#include <string_view>

#include "jobs/job.h"

namespace ondrel::jobs {

// "chatHistory", "cli", "cliModel", "createdAt", "error", "figmaPageId", "figmaPageName",
// "jobId", "result", "status". While the job is "running" its "result" is the partial result
// when there is one (else the stored result, else null).
std::string view_text(const Job& job);
// The view with `result_text` (compact JSON) as its "result".
std::string view_text(const Job& job, std::string_view result_text);
// The view with the pieces, one after the other, as its "result".
std::string view_text(const Job& job, std::span<const std::string_view> result_pieces);

// The list item of a job around its result: `head` + result text + `tail`, with
// "cli", "cliModel", "createdAt", "figmaFileKey", "figmaPageId", "figmaPageName", "jobId",
// "result", "status".
struct ListItemFrame {
  std::string head;  // up to and including `"result":`
  std::string tail;  // from the comma before "status" to the closing brace
};
ListItemFrame list_item_frame(const Job& job);

}  // namespace ondrel::jobs
