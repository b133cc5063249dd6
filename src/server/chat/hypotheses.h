#pragma once
// The hypothesis engine: for one UX problem of a finished analysis, asks the job's tool for
// hypotheses and action items and turns its answer into a new insight. One chat call without
// a session; no permit, no chat history.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "core/json.h"
#include "jobs/job.h"

namespace ondrel::server {

// What the client asks about.
struct HypothesisQuestion {
  std::string problem;
  std::uint64_t step_index = 0;       // position in the result's journey steps
  std::optional<std::string> lang;    // Korean answers when it begins with "ko"
};

// The journey step a problem belongs to: the "step" and "userNeed" texts of
// `result.journey.steps[index]`, each empty when absent (no result, no such step).
struct JourneyStep {
  std::string name;
  std::string user_need;
};
JourneyStep journey_step(const jobs::Job& job, std::uint64_t index);

// The tool that answers: the job's own, else the active one of the settings, else "gemini".
std::string hypothesis_tool(const jobs::Job& job, const std::optional<std::string>& active_cli);

// The call's context: the job's result as pretty JSON between its two markers; empty when
// the job has no result.
std::string hypothesis_context(const jobs::Job& job);

// The call's question: the fixed head, the journey step and user need, the problem, the
// fixed block and the language rule (Korean when `lang` begins with "ko").
std::string hypothesis_message(std::string_view step, std::string_view user_need, std::string_view problem,
                               const std::optional<std::string>& lang);

// Asks `adapter` within `timeout` and builds the insight {"hypotheses", "journeyStepIndex",
// "priority", "problem", "screen"}; "hypotheses" is the answer's own list (an empty list when
// the answer's JSON has none). Error: the text of the reply, the tool's failure display or
// "parse error: <reason>" for an answer without JSON; both are noted on standard error.
boost::asio::awaitable<std::expected<json, std::string>> generate_hypotheses(const cli::CLIAdapter& adapter,
                                                                             const jobs::Job& job,
                                                                             HypothesisQuestion question,
                                                                             std::chrono::milliseconds timeout);

}  // namespace ondrel::server
