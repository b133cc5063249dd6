#pragma once
// What the two ways of running the tool take and hand back to the pipeline, and the single
// pass used for every tool that offers no two-pass analysis.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "core/json.h"
#include "jobs/job.h"
#include "jobs/job_store.h"

namespace ondrel::server {

// The job a run is for: where its partial results go, and the id its log lines give.
struct AnalysisJob {
  jobs::JobStore jobs;
  std::string id;
};

// What the tool is run with: the adapter, the annotated screenshots (JPEG bytes, in frame
// order) and the time limit of each tool call.
struct ToolCall {
  std::shared_ptr<const cli::CLIAdapter> adapter;
  std::vector<std::string> images;
  std::chrono::milliseconds timeout;
};

// A successful tool run. `merged` is set by the two-pass run: the joined answer as a value,
// which the pipeline takes as the result instead of reading it back out of a text (one holding
// a Markdown fence would otherwise be cut apart); `result.response` is then empty.
struct ToolAnswer {
  cli::CLIResult result;
  std::optional<json> merged;
};
using ToolOutcome = std::expected<ToolAnswer, cli::CLIError>;

// One combined prompt built from the design `data` in `lang`, with the images saved as
// frame_<i>.jpg in a temporary folder that is removed as soon as the tool call has returned
// (and on every other exit). The outer error is a failure before the tool ran: "IO_ERROR" (no
// folder) or "IMAGE_ERROR" (an image not written); the inner outcome is the tool's.
boost::asio::awaitable<std::expected<ToolOutcome, jobs::JobError>> run_single_pass(
    ToolCall call, std::shared_ptr<const json> data, std::optional<std::string> lang);

}  // namespace ondrel::server
