/*
 * Builds the prompt for one hypothesis request from a job's stored result, sends it through the
 * adapter and shapes the answer into an insight. The journey step looked up first serves twice:
 * its name and need go into the question, and its name becomes the insight's "screen". A failed
 * call or an answer without JSON ends as an error text, whereas gaps in the job's result only
 * leave parts of the prompt empty.
 */
#include "server/chat/hypotheses.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/common/json_extract.h"
#include "core/log.h"
#include "server/chat/chat_texts.h"

namespace ondrel::server {

namespace texts = chat_texts;

JourneyStep journey_step(const jobs::Job& job, std::uint64_t index) {
  JourneyStep step;
  if (!job.result) return step;
  const json* journey = core::object_member(*job.result, "journey");
  const json::array_t* steps = journey ? core::list_member(*journey, "steps") : nullptr;
  // Checked at 64 bits before the cast below, so a huge index cannot be narrowed into a valid one.
  // With 3 steps, index 3 already yields the empty step.
  if (steps == nullptr || index >= steps->size()) return step;
  const json& entry = (*steps)[static_cast<std::size_t>(index)];
  step.name = core::text_or(entry, "step", "");
  step.user_need = core::text_or(entry, "userNeed", "");
  return step;
}

std::string hypothesis_tool(const jobs::Job& job, const std::optional<std::string>& active_cli) {
  if (!job.cli.empty()) return job.cli;
  return active_cli.value_or("gemini");
}

std::string hypothesis_context(const jobs::Job& job) {
  if (!job.result) return {};
  std::string out(texts::kHypothesisResultOpen);
  try {
    // The text is appended only once the dump has returned, so a throw leaves the two markers with
    // nothing between them, not half a document.
    out += core::dump(*job.result, 2);
  } catch (...) {
    // Nothing is inserted for a result that cannot be written.
  }
  out += texts::kHypothesisResultClose;
  return out;
}

std::string hypothesis_message(std::string_view step, std::string_view user_need, std::string_view problem,
                               const std::optional<std::string>& lang) {
  std::string out(texts::kHypothesisHead);
  out += step;
  out += texts::kHypothesisUserNeed;
  out += user_need;
  out += texts::kHypothesisProblem;
  out += problem;
  out += texts::kHypothesisBlock;
  // A case-sensitive prefix test: "ko" and "ko-KR" choose Korean; "KO", "en" or no language choose
  // English.
  out += lang && lang->starts_with("ko") ? texts::kHypothesisKorean : texts::kHypothesisEnglish;
  out += texts::kHypothesisEnd;
  return out;
}

// `adapter` and `job` are held by reference across the coroutine's suspension, so the caller must
// keep both alive until it has finished.
boost::asio::awaitable<std::expected<json, std::string>> generate_hypotheses(const cli::CLIAdapter& adapter,
                                                                             const jobs::Job& job,
                                                                             HypothesisQuestion question,
                                                                             std::chrono::milliseconds timeout) {
  const JourneyStep step = journey_step(job, question.step_index);
  std::string context = hypothesis_context(job);
  std::string message = hypothesis_message(step.name, step.user_need, question.problem, question.lang);
  // Taken before the call is made, so that a logged failure carries the whole time spent on it.
  const auto started = std::chrono::steady_clock::now();
  auto call = adapter.chat(std::nullopt, std::move(context), std::move(message), timeout);
  auto outcome = co_await std::move(call);
  if (!outcome) {
    std::string error = outcome.error().display();
    // A call cancelled because its client hung up failed nobody: no error line for it.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return std::unexpected(std::move(error));
    cli::log_failed_run(adapter.name(), "hypotheses", outcome.error(), std::chrono::steady_clock::now() - started);
    core::write_notice("[Ondrel] Hypothesis generation CLI error: " + error);
    co_return std::unexpected(std::move(error));
  }

  auto extracted = cli::common::extract_json(outcome->response);
  if (!extracted) {
    core::write_notice("[Ondrel] Hypothesis JSON parse error: " + extracted.error());
    co_return std::unexpected("parse error: " + extracted.error());
  }
  // Stays an empty list when the answer's JSON is not an object or has no "hypotheses" key; a
  // value found there is moved in as it stands.
  json hypotheses = json::array();
  if (extracted->is_object()) {
    if (auto it = extracted->find("hypotheses"); it != extracted->end()) hypotheses = std::move(*it);
  }
  // The index is echoed as asked, even when no step matched: index 9 of 4 steps gives
  // "journeyStepIndex" 9 and an empty "screen".
  co_return json{
      {"hypotheses", std::move(hypotheses)},
      {"journeyStepIndex", question.step_index},
      {"priority", "medium"},
      {"problem", std::move(question.problem)},
      {"screen", step.name},
  };
}

}  // namespace ondrel::server
