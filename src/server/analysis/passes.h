#pragma once
// The tool run of an analysis, in the form its adapter offers.
//
// The single pass (every tool that offers no two-pass analysis): one combined prompt, the
// screenshots saved as files for the tool to read.
//
// The two-pass analysis (today Claude): the journey prompt and the insights prompt run as two
// streaming tool calls at once against the same screenshots, made ready once and shared by
// both. While a call streams, its forwarder salvages the complete pieces of the unfinished
// answer into the job's partial result. When both calls and both forwarders have ended, the
// journey answer decides the outcome and the two answers are merged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "cli/text_channel.h"
#include "core/json.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "server/analysis/pipeline.h"

namespace ondrel::server {

// What the tool is run with: the adapter, the annotated screenshots (JPEG bytes, in frame
// order) and the time limit of each tool call.
struct ToolCall {
  std::shared_ptr<const cli::CLIAdapter> adapter;
  std::vector<std::string> images;
  std::chrono::milliseconds timeout;
};

// A successful tool run. `merged` is set by the two-pass run: the joined answer's compact
// dump, which the pipeline takes as the result instead of extracting JSON out of it (one holding
// a Markdown fence would otherwise be cut apart); `result.response` is then empty.
struct ToolAnswer {
  cli::CLIResult result;
  std::optional<std::string> merged;
};
using ToolOutcome = std::expected<ToolAnswer, cli::CLIError>;

// One combined prompt built from the design `data` in `lang`, with the images saved as
// frame_<i>.jpg in a temporary folder that is removed as soon as the tool call has returned
// (and on every other exit). The outer error is a failure before the tool ran: "IO_ERROR" (no
// folder) or "IMAGE_ERROR" (an image not written); the inner outcome is the tool's.
boost::asio::awaitable<std::expected<ToolOutcome, jobs::JobError>> run_single_pass(
    ToolCall call, std::shared_ptr<const json> data, std::optional<std::string> lang);

// Room for this many snapshots between a streaming call and its forwarder; the call does not
// wait for room: what grew meanwhile goes with its next snapshot.
inline constexpr std::size_t kPartialChannelCapacity = 16;

// The members each pass may put into the partial result.
const std::vector<std::string>& journey_keys();   // "journey", "flowSummary", "overallScore"
const std::vector<std::string>& insights_keys();  // "insights"

// Receives snapshots of the answer so far (as growth) until the channel is closed and
// drained, and stores the complete pieces of each in the job's partial result (only the
// allowed members; only while the job is "running"). Each snapshot costs what it added. Once
// `stop` is set, it ends before the next snapshot instead: the caller has the whole answer.
boost::asio::awaitable<void> partial_result_forwarder(jobs::JobStore jobs, std::string job_id,
                                                      cli::GrowthReceiver receiver,
                                                      std::vector<std::string> allowed_keys,
                                                      std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// The two prompts of a two-pass analysis.
struct PassPrompts {
  std::string journey;
  std::string insights;
};

// Runs both passes on the same prepared screenshots and returns one answer: the journey
// call's error, ExecutionFailed with the extraction error of a journey answer without JSON,
// or the merged result (as `merged`; `response` stays empty) with the journey answer's
// session id and model.
// A failed or unparsable insights pass leaves the insights empty (logged as a warning). An
// exception of either call is rethrown after both calls and forwarders have ended.
// `analysis` is the caller's, which awaits this to the end; its partial results go into its job.
boost::asio::awaitable<ToolOutcome> run_two_pass(ToolCall call, PassPrompts prompts, const Analysis& analysis);

}  // namespace ondrel::server
