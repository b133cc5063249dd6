/*
 * Asks a command-line tool for hypotheses about one problem in a job's user journey and appends
 * the parsed answer to that job as an insight. The handler reads the body leniently, finds the job
 * and the journey step, picks a tool, and sends it the job's result as context with a message
 * assembled from fixed texts. The tool's answer must contain JSON; nothing is stored unless both
 * the call and the extraction succeed.
 */
#include "server/handlers/hypotheses.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "cli/common/json_extract.h"
#include "cli/registry.h"
#include "jobs/job_store.h"
#include "server/chat/texts.h"
#include "settings/settings_store.h"

namespace ondrel::server {

namespace texts = chat_texts;

namespace {

// Gives an empty text for a body that is no object, a missing key or a value that is not a string,
// so {"jobId": 5} is refused just like a missing jobId.
std::string text_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member, keeps a missing value apart from an empty one.
std::optional<std::string> optional_text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative integer counts; anything else (negative, fractional, too big, not a
// number) is step 0.
std::uint64_t step_index_member(const json& body) {
  if (!body.is_object()) return 0;
  auto it = body.find("stepIndex");
  return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Both texts stay empty when the step cannot be found, and the request still goes on.
struct JourneyStep {
  std::string name;
  std::string user_need;
};

// Follows result, "journey", "steps" and the index, and gives an empty step as soon as one level
// is missing or has the wrong type. With three steps, index 2 is the last one found and 3 gives an
// empty step.
JourneyStep journey_step(const jobs::Job& job, std::uint64_t index) {
  JourneyStep step;
  if (!job.result || !job.result->is_object()) return step;
  auto journey = job.result->find("journey");
  if (journey == job.result->end() || !journey->is_object()) return step;
  auto steps = journey->find("steps");
  if (steps == journey->end() || !steps->is_array() || index >= steps->size()) return step;
  const json& entry = (*steps)[static_cast<std::size_t>(index)];
  step.name = text_member(entry, "step");
  step.user_need = text_member(entry, "userNeed");
  return step;
}

// The job's own tool comes first, then the one chosen in the settings, then "gemini". The settings
// pointer may be null here; the handler uses the jobs pointer without such a check.
std::string tool_id(const jobs::Job& job, const Services& services) {
  if (!job.cli.empty()) return job.cli;
  if (services.settings) {
    if (auto active = services.settings->get().active_cli) return *active;
  }
  return "gemini";
}

void notice(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Response error_reply(std::string_view text, Status status) {
  return json_response(json{{"error", text}}, status);
}

}  // namespace

// A job without a result gives no context at all. A result that cannot be written still gives the
// opening and closing texts, with nothing between them.
std::string hypothesis_context(const jobs::Job& job) {
  if (!job.result) return {};
  std::string out(texts::kHypothesisResultOpen);
  try {
    out += core::dump(*job.result, 2);
  } catch (...) {
    // Nothing is inserted for a result that cannot be written.
  }
  out += texts::kHypothesisResultClose;
  return out;
}

// The texts are joined in a fixed order, with the step, need and problem inserted unchanged. A
// `lang` of "ko" or "ko-KR" picks the Korean text; "en", "KO" or no `lang` picks the English one.
std::string hypothesis_message(std::string_view step, std::string_view user_need, std::string_view problem,
                               const std::optional<std::string>& lang) {
  std::string out(texts::kHypothesisHead);
  out += step;
  out += texts::kHypothesisUserNeed;
  out += user_need;
  out += texts::kHypothesisProblem;
  out += problem;
  out += texts::kHypothesisBlock;
  out += lang && lang->starts_with("ko") ? texts::kHypothesisKorean : texts::kHypothesisEnglish;
  out += texts::kHypothesisEnd;
  return out;
}

awaitable<Response> handle_generate_hypotheses(json body, Services services, ChatConfig config) {
  const std::string job_id = text_member(body, "jobId");
  const std::string problem = text_member(body, "problem");
  const std::uint64_t step_index = step_index_member(body);
  const auto lang = optional_text_member(body, "lang");
  if (job_id.empty() || problem.empty()) co_return error_reply("Missing jobId or problem", Status::bad_request);

  auto job = services.jobs->get_job(job_id);
  if (!job || (job->status != jobs::status::complete && job->status != jobs::status::partial)) {
    co_return error_reply("Job not found or not complete", Status::not_found);
  }
  const JourneyStep step = journey_step(*job, step_index);

  std::string cli = tool_id(*job, services);
  auto adapter = co_await cli::get_adapter(std::move(cli));
  if (!adapter) co_return error_reply(adapter.error().display(), Status::internal_server_error);

  std::string context = hypothesis_context(*job);
  std::string message = hypothesis_message(step.name, step.user_need, problem, lang);
  // No session is passed, so the question does not continue the job's chat; the context has to
  // carry what the tool needs to know.
  auto call = (*adapter)->chat(std::nullopt, std::move(context), std::move(message), config.hypothesis_timeout_ms);
  auto outcome = co_await std::move(call);
  if (!outcome) {
    const std::string error = outcome.error().display();
    notice("[Ondrel] Hypothesis generation CLI error: " + error + "\n");
    co_return error_reply(error, Status::internal_server_error);
  }

  auto extracted = cli::common::extract_json(outcome->response);
  if (!extracted) {
    notice("[Ondrel] Hypothesis JSON parse error: " + extracted.error() + "\n");
    co_return error_reply("parse error: " + extracted.error(), Status::internal_server_error);
  }
  // An answer whose JSON is no object, or lacks "hypotheses", still yields an insight, with an
  // empty array.
  json hypotheses = json::array();
  if (extracted->is_object()) {
    if (auto it = extracted->find("hypotheses"); it != extracted->end()) hypotheses = std::move(*it);
  }

  // The index is the one requested, even if no such step exists: index 9 of three steps is stored
  // as 9 with an empty "screen".
  json insight = {
      {"hypotheses", std::move(hypotheses)},
      {"journeyStepIndex", step_index},
      {"priority", "medium"},
      {"problem", problem},
      {"screen", step.name},
  };
  services.jobs->append_insight(job_id, insight);
  co_return json_response(json{{"insight", std::move(insight)}});
}

Handler<json> generate_hypotheses_handler(ChatConfig config) {
  // The lambda is no coroutine itself: it copies `config` into the handler's parameters, so a
  // running request does not depend on the lambda staying alive, and the lambda can be called
  // again.
  return [config](json body, Services services) {
    return handle_generate_hypotheses(std::move(body), std::move(services), config);
  };
}

}  // namespace ondrel::server
