#pragma once
// The two-pass analysis (the tools whose adapter offers it; today Claude): the journey prompt
// and the insights prompt run as two streaming tool calls at once against the same
// screenshots, made ready once and shared by both. While a call streams, its forwarder
// salvages the complete pieces of the unfinished answer into the job's partial result. When
// both calls and both forwarders have ended, the journey answer decides the outcome and the
// two answers are merged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "cli/text_channel.h"
#include "jobs/job_store.h"
#include "server/analysis/tool_run.h"

namespace ondrel::server {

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
boost::asio::awaitable<ToolOutcome> run_two_pass(ToolCall call, PassPrompts prompts, AnalysisJob job);

}  // namespace ondrel::server
