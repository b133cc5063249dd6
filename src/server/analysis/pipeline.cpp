#include "server/analysis/pipeline.h"

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "cli/common/json_extract.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "prompt/prompts.h"
#include "server/analysis/annotate_frames.h"
#include "server/analysis/merge.h"
#include "server/analysis/passes.h"
#include "server/http/record_reader.h"

namespace ondrel::server {
namespace asio = boost::asio;
namespace kind = jobs::error_kind;

namespace {

// The language as the start line shows it: None, or Some("ko") with debug escapes.
std::string lang_debug(const std::optional<std::string>& lang) {
  return lang ? "Some(" + core::debug_quoted(*lang) + ")" : "None";
}

// A step's value, or the failure the job ends with (already logged where the step logs).
template <typename T>
using Step = std::expected<T, jobs::JobError>;

std::unexpected<jobs::JobError> failure(std::string_view type, std::string message) {
  return std::unexpected(jobs::JobError{std::string(type), std::move(message)});
}

// The imported design and its list of frames.
struct Project {
  std::shared_ptr<const json> data;
  const json* frames = nullptr;  // points into `data`
};

// The stored project's document, parsed for this analysis (the store keeps its text).
Step<Project> load_project(const jobs::JobStore& jobs, const std::string& job_id, const std::string& project_id) {
  auto stored = jobs.projects().get_project(project_id);
  if (!stored) {
    core::log_error("[analysis] NOT_FOUND job=" + job_id + " project=" + core::escape_controls(project_id));
    return failure(kind::not_found, "Project data not found");
  }
  auto parsed = read_json_value(stored->text);
  stored.reset();
  Project project;
  if (parsed) project.data = std::make_shared<const json>(std::move(*parsed));
  if (project.data) project.frames = core::member(*project.data, "frames");
  if (project.frames == nullptr || !project.frames->is_array()) {
    core::log_error("[analysis] INVALID_DATA job=" + job_id + " no frames");
    return failure(kind::invalid_data, "No frames in project data");
  }
  return project;
}

Step<std::shared_ptr<const cli::CLIAdapter>> load_adapter(const Analysis& analysis) {
  cli::AdapterResult found = analysis.config.adapter_source(analysis.cli);
  if (!found) {
    std::string message = found.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + analysis.job_id + " adapter err=" + core::escape_controls(message));
    return failure(kind::cli_error, std::move(message));
  }
  return std::shared_ptr<const cli::CLIAdapter>(std::move(*found));
}

struct Prompts {
  prompt::MarkedPrompt journey;  // its markers are drawn and positioned for every tool
  std::string insights;
};

// Builds the prompts and keeps the UI context for later chats.
Prompts build_prompts(jobs::JobStore& jobs, const std::string& job_id, const json& data,
                      const std::optional<std::string>& lang) {
  std::optional<std::string_view> lang_view;
  if (lang) lang_view = *lang;
  Prompts prompts{prompt::build_journey_prompt(data, lang_view), prompt::build_insights_prompt(data, lang_view)};
  std::string ui_context = prompt::build_ui_context(data);
  if (!ui_context.empty()) jobs.set_ui_context(job_id, std::move(ui_context));
  return prompts;
}

// The tool run in the form the adapter offers: two streaming passes, or one combined prompt.
// The single pass builds its own prompt from the design; the two passes take the two given.
asio::awaitable<Step<ToolAnswer>> run_tool(const Analysis& analysis, ToolCall call, const Project& project,
                                           PassPrompts prompts) {
  ToolOutcome answer;
  if (call.adapter->offers_two_pass_analysis()) {
    answer = co_await run_two_pass(std::move(call), std::move(prompts), analysis);
  } else {
    auto single = co_await run_single_pass(std::move(call), project.data, analysis.lang);
    if (!single) co_return std::unexpected(std::move(single.error()));
    answer = std::move(*single);
  }
  if (!answer) {
    std::string message = answer.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + analysis.job_id + " err=" + core::escape_controls(message));
    co_return failure(kind::cli_error, std::move(message));
  }
  co_return std::move(*answer);
}

void log_finished(const std::string& job_id, std::size_t output_length) {
  core::log_info("[analysis] CLI finished job=" + job_id + " output_len=" + std::to_string(output_length));
}

constexpr std::string_view kPositionsKey = "_markerPositions";

// The merged two-pass result's text with the marker positions: its members are journey and
// insights members only, which all sort after the positions' key, so that it goes first. In
// place where the text has room to spare: a long result is not copied a second time.
std::string with_positions(std::string merged, const json& positions) {
  if (positions.empty()) return merged;
  std::string member = "\"";
  member += kPositionsKey;
  member += "\":";
  core::append_dump(member, positions);
  if (merged.size() > 2) member += ',';  // before the others, unless alone
  if (merged.capacity() - merged.size() >= member.size()) {
    merged.insert(1, member);
    return merged;
  }
  std::string text;
  text.reserve(merged.size() + member.size());
  text += '{';
  text += member;
  text.append(merged, 1);
  return text;
}

// The result as the job keeps it (compact JSON), with the marker positions: the merged
// two-pass text as it is, or the JSON in the single answer's text. The finish line comes
// first, with the length of the answer as text: the single answer's own, or that of the
// merged text.
Step<std::string> result_text(ToolAnswer& answer, const std::string& job_id, json positions) {
  if (answer.merged) {
    log_finished(job_id, answer.merged->size());
    return with_positions(std::move(*answer.merged), positions);
  }
  log_finished(job_id, answer.result.response.size());
  auto extracted = cli::common::extract_json(answer.result.response);
  if (!extracted) {
    core::log_error("[analysis] PARSE_ERROR job=" + job_id + " err=" + core::escape_controls(extracted.error()));
    return failure(kind::parse_error, std::move(extracted.error()));
  }
  json& result = *extracted;
  if (!positions.empty() && result.is_object()) result[std::string(kPositionsKey)] = std::move(positions);
  return core::dump(result);
}

// Records the model and completes the job with its result.
void complete(jobs::JobStore& jobs, const std::string& job_id, std::string result, cli::CLIResult& tool_result,
              const cli::CLIAdapter& adapter) {
  std::string model = tool_result.model ? std::move(*tool_result.model) : adapter.display_name();
  jobs.set_cli_model(job_id, std::move(model));
  core::log_info("[analysis] complete job=" + job_id);
  jobs.complete_job(job_id, std::move(result), std::move(tool_result.session_id));
}

// `analysis` lives in the caller's frame, which awaits this to the end.
asio::awaitable<Step<void>> analyse(Analysis& analysis) {
  auto project = load_project(analysis.jobs, analysis.job_id, analysis.project_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto adapter = load_adapter(analysis);
  if (!adapter) co_return std::unexpected(std::move(adapter.error()));

  Prompts prompts = build_prompts(analysis.jobs, analysis.job_id, *project->data, analysis.lang);
  auto annotated = co_await annotate_frames(*project->frames, prompts.journey.frame_markers);
  if (!annotated) co_return failure(kind::annotate_error, std::move(annotated.error()));

  // Named, not temporaries of the await: g++ 12 destroys such temporaries twice.
  ToolCall call{*adapter, std::move(*annotated), analysis.config.tool_timeout};
  PassPrompts pass_prompts{std::move(prompts.journey.text), std::move(prompts.insights)};
  auto answer = co_await run_tool(analysis, std::move(call), *project, std::move(pass_prompts));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A long answer takes a while to parse, and its job to render and write: on the CPU pool,
  // off the thread that serves connections.
  co_return co_await core::on_cpu_pool([&]() -> Step<void> {
    json positions =
        build_marker_positions(prompts.journey.frame_markers, build_frame_name_map_from_data(*project->data));
    auto result = result_text(*answer, analysis.job_id, std::move(positions));
    if (!result) return std::unexpected(std::move(result.error()));
    complete(analysis.jobs, analysis.job_id, std::move(*result), answer->result, **adapter);
    return Step<void>{};
  });
}

asio::awaitable<void> run_analysis(Analysis analysis) {
  // Tool ids, project ids and languages come from the client: escaped before they are logged.
  core::log_info("[analysis] start job=" + analysis.job_id + " cli=" + core::escape_controls(analysis.cli) +
                 " lang=" + core::escape_controls(lang_debug(analysis.lang)));
  analysis.jobs.update_status(analysis.job_id, std::string(jobs::status::running));
  auto outcome = co_await analyse(analysis);
  if (!outcome) {
    analysis.jobs.fail_job(analysis.job_id, std::move(outcome.error().type), std::move(outcome.error().message));
  }
}

// A fault inside an analysis fails its job, so that it never stays "queued" or "running";
// a job that already ended keeps its outcome.
void fail_after_fault(jobs::JobStore& jobs, const std::string& job_id, const std::string& what) {
  core::log_error("[analysis] internal error job=" + job_id + " err=" + core::escape_controls(what));
  auto status = jobs.job_status(job_id);
  if (!status || jobs::is_finished(*status)) return;
  jobs.fail_job(job_id, std::string(jobs::error_kind::cli_error), "internal error: " + what);
}

asio::awaitable<void> watch_queue_task(core::JoinHandle<void> task, Analysis analysis) {
  auto outcome = co_await task.join();
  if (!outcome) fail_after_fault(analysis.jobs, analysis.job_id, outcome.error().message);
}

asio::awaitable<void> analysis_queue_task(Analysis analysis) {
  std::optional<core::Permit> permit;
  try {
    permit.emplace(co_await analysis.permits.acquire());
  } catch (const boost::system::system_error&) {
    // Our semaphore is never closed; a wait that is cut off is its only way to fail.
  }
  if (!permit) {
    analysis.jobs.fail_job(analysis.job_id, std::string(jobs::error_kind::semaphore_closed), "Analysis queue closed");
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto pipeline = core::spawn(executor, run_analysis(analysis));
  auto finished = co_await pipeline.join();
  if (!finished) fail_after_fault(analysis.jobs, analysis.job_id, finished.error().message);

  if (analysis.jobs.job_status(analysis.job_id) == jobs::status::complete) analysis.usage.increment(analysis.cli);
  permit->release();
}

}  // namespace

void start_analysis(const asio::any_io_executor& executor, Analysis analysis) {
  auto task = core::spawn(executor, analysis_queue_task(analysis));
  // The watcher only waits and, at worst, fails the job; it has nothing left to report.
  (void)core::spawn(executor, watch_queue_task(std::move(task), std::move(analysis)));
}

}  // namespace ondrel::server
