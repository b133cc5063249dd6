#include "server/analysis/pipeline.h"

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/common/json_extract.h"
#include "cli/registry.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/text.h"
#include "prompt/prompts.h"
#include "server/analysis/annotate_frames.h"
#include "server/analysis/merge.h"
#include "server/analysis/tool_run.h"
#include "server/analysis/two_pass.h"
#include "server/http/record_reader.h"

namespace ondrel::server {
namespace asio = boost::asio;
namespace kind = jobs::error_kind;

std::string lang_debug(const std::optional<std::string>& lang) {
  return lang ? "Some(" + core::debug_quoted(*lang) + ")" : "None";
}

namespace {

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

asio::awaitable<cli::AdapterResult> find_adapter(const PipelineConfig& config, std::string cli) {
  if (config.adapter_source) co_return config.adapter_source(cli);
  co_return co_await cli::get_adapter(std::move(cli));
}

asio::awaitable<Step<std::shared_ptr<const cli::CLIAdapter>>> load_adapter(const PipelineConfig& config,
                                                                          std::string cli, std::string job_id) {
  cli::AdapterResult found = co_await find_adapter(config, cli);
  if (!found) {
    std::string message = found.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + job_id + " adapter err=" + core::escape_controls(message));
    co_return failure(kind::cli_error, std::move(message));
  }
  co_return std::shared_ptr<const cli::CLIAdapter>(std::move(*found));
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
asio::awaitable<Step<ToolAnswer>> run_tool(AnalysisJob job, ToolCall call, const Project& project,
                                           std::optional<std::string> lang, PassPrompts prompts) {
  ToolOutcome answer;
  if (call.adapter->offers_two_pass_analysis()) {
    answer = co_await run_two_pass(std::move(call), std::move(prompts), job);
  } else {
    auto single = co_await run_single_pass(std::move(call), project.data, std::move(lang));
    if (!single) co_return std::unexpected(std::move(single.error()));
    answer = std::move(*single);
  }
  if (!answer) {
    std::string message = answer.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + job.id + " err=" + core::escape_controls(message));
    co_return failure(kind::cli_error, std::move(message));
  }
  co_return std::move(*answer);
}

void log_finished(const std::string& job_id, std::size_t output_length) {
  core::log_info("[analysis] CLI finished job=" + job_id + " output_len=" + std::to_string(output_length));
}

// The result as the job keeps it (compact JSON), with the marker positions: the merged
// two-pass value as it is, or the JSON in the single answer's text. The finish line comes
// first, with the length of the answer as text: the single answer's own, or that of the merged
// value's dump, read off the result's dump (the one the job needs anyway) less what the marker
// positions added to it.
Step<std::string> result_text(ToolAnswer& answer, const std::string& job_id, json positions) {
  json result;
  if (answer.merged) {
    result = std::move(*answer.merged);
  } else {
    log_finished(job_id, answer.result.response.size());
    auto extracted = cli::common::extract_json(answer.result.response);
    if (!extracted) {
      core::log_error("[analysis] PARSE_ERROR job=" + job_id + " err=" + core::escape_controls(extracted.error()));
      return failure(kind::parse_error, std::move(extracted.error()));
    }
    result = std::move(*extracted);
  }
  constexpr std::string_view kPositionsKey = "_markerPositions";
  std::size_t added = 0;
  if (!positions.empty() && result.is_object()) {
    // The merged value has none of its own: the member is new, after a comma unless alone.
    if (answer.merged) added = kPositionsKey.size() + 3 + core::dump(positions).size() + (result.empty() ? 0 : 1);
    result[std::string(kPositionsKey)] = std::move(positions);
  }
  std::string text = core::dump(result);
  if (answer.merged) log_finished(job_id, text.size() - added);
  return text;
}

// Records the model and completes the job with its result.
void complete(jobs::JobStore& jobs, const std::string& job_id, std::string result, cli::CLIResult& tool_result,
              const cli::CLIAdapter& adapter) {
  std::string model = tool_result.model ? std::move(*tool_result.model) : adapter.display_name();
  jobs.set_cli_model(job_id, std::move(model));
  core::log_info("[analysis] complete job=" + job_id);
  jobs.complete_job(job_id, std::move(result), std::move(tool_result.session_id));
}

asio::awaitable<Step<void>> analyse(jobs::JobStore jobs, std::string job_id, std::string project_id, std::string cli,
                                    std::optional<std::string> lang, PipelineConfig config) {
  auto project = load_project(jobs, job_id, project_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto adapter = co_await load_adapter(config, std::move(cli), job_id);
  if (!adapter) co_return std::unexpected(std::move(adapter.error()));

  Prompts prompts = build_prompts(jobs, job_id, *project->data, lang);
  auto annotated = co_await annotate_frames(*project->frames, prompts.journey.frame_markers);
  if (!annotated) co_return failure(kind::annotate_error, std::move(annotated.error()));

  // Named, not temporaries of the await: g++ 12 destroys such temporaries twice.
  AnalysisJob job{jobs, job_id};
  ToolCall call{*adapter, std::move(*annotated), config.tool_timeout};
  PassPrompts pass_prompts{std::move(prompts.journey.text), std::move(prompts.insights)};
  auto answer = co_await run_tool(std::move(job), std::move(call), *project, std::move(lang), std::move(pass_prompts));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A long answer takes a while to parse, and its job to render and write: on the CPU pool,
  // off the thread that serves connections.
  co_return co_await core::on_cpu_pool([&]() -> Step<void> {
    json positions =
        build_marker_positions(prompts.journey.frame_markers, build_frame_name_map_from_data(*project->data));
    auto result = result_text(*answer, job_id, std::move(positions));
    if (!result) return std::unexpected(std::move(result.error()));
    complete(jobs, job_id, std::move(*result), answer->result, **adapter);
    return Step<void>{};
  });
}

}  // namespace

asio::awaitable<void> run_analysis(jobs::JobStore jobs, std::string job_id, std::string project_id,
                                   std::string cli, std::optional<std::string> lang, PipelineConfig config) {
  // Tool ids, project ids and languages come from the client: escaped before they are logged.
  core::log_info("[analysis] start job=" + job_id + " cli=" + core::escape_controls(cli) +
                 " lang=" + core::escape_controls(lang_debug(lang)));
  jobs.update_status(job_id, std::string(jobs::status::running));
  auto outcome = co_await analyse(jobs, job_id, std::move(project_id), std::move(cli), std::move(lang),
                                  std::move(config));
  if (!outcome) jobs.fail_job(job_id, std::move(outcome.error().type), std::move(outcome.error().message));
}

}  // namespace ondrel::server
