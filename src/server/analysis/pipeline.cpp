#include "server/analysis/pipeline.h"

#include <string_view>
#include <utility>
#include <vector>

#include "cli/common/json_extract.h"
#include "cli/registry.h"
#include "core/log.h"
#include "core/text.h"
#include "prompt/prompts.h"
#include "server/analysis/tool_run.h"
#include "server/analysis/two_pass.h"
#include "server/annotate_frames.h"
#include "server/merge.h"

namespace ondrel::server {
namespace asio = boost::asio;
namespace kind = jobs::error_kind;

std::string lang_debug(const std::optional<std::string>& lang) {
  return lang ? "Some(" + core::debug_quoted(*lang) + ")" : "None";
}

namespace {

const json* frames_of(const json& data) {
  if (!data.is_object()) return nullptr;
  auto it = data.find("frames");
  return it != data.end() && it->is_array() ? &*it : nullptr;
}

asio::awaitable<cli::AdapterResult> find_adapter(const PipelineConfig& config, std::string cli) {
  if (config.adapter_source) co_return config.adapter_source(cli);
  co_return co_await cli::get_adapter(std::move(cli));
}

}  // namespace

asio::awaitable<void> run_analysis(jobs::JobStore jobs, std::string job_id, std::string project_id,
                                   std::string cli, std::optional<std::string> lang, PipelineConfig config) {
  // Tool ids, project ids and languages come from the client: escaped before they are logged.
  core::log_info("[analysis] start job=" + job_id + " cli=" + core::escape_controls(cli) +
                 " lang=" + core::escape_controls(lang_debug(lang)));
  jobs.update_status(job_id, std::string(jobs::status::running));

  std::shared_ptr<const json> data = jobs.get_project(project_id);
  if (!data) {
    core::log_error("[analysis] NOT_FOUND job=" + job_id + " project=" + core::escape_controls(project_id));
    jobs.fail_job(job_id, std::string(kind::not_found), "Project data not found");
    co_return;
  }
  const json* frames = frames_of(*data);
  if (frames == nullptr) {
    core::log_error("[analysis] INVALID_DATA job=" + job_id + " no frames");
    jobs.fail_job(job_id, std::string(kind::invalid_data), "No frames in project data");
    co_return;
  }

  cli::AdapterResult found = co_await find_adapter(config, cli);
  if (!found) {
    std::string message = found.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + job_id + " adapter err=" + core::escape_controls(message));
    jobs.fail_job(job_id, std::string(kind::cli_error), std::move(message));
    co_return;
  }
  std::shared_ptr<const cli::CLIAdapter> adapter = std::move(*found);

  std::optional<std::string_view> lang_view;
  if (lang) lang_view = *lang;
  prompt::MarkedPrompt journey = prompt::build_journey_prompt(*data, lang_view);
  std::string insights_prompt = prompt::build_insights_prompt(*data, lang_view);
  std::string ui_context = prompt::build_ui_context(*data);
  if (!ui_context.empty()) jobs.set_ui_context(job_id, std::move(ui_context));

  auto annotated = co_await annotate_frames(*frames, journey.frame_markers);
  if (!annotated) {
    jobs.fail_job(job_id, std::string(kind::annotate_error), std::move(annotated.error()));
    co_return;
  }

  ToolOutcome answer;
  if (cli == "claude") {
    answer = co_await run_two_pass(std::move(*annotated), std::move(journey.text), std::move(insights_prompt), adapter,
                                   jobs, job_id, config.tool_timeout);
  } else {
    auto single = co_await run_single_pass(data, lang, std::move(*annotated), adapter, config.tool_timeout);
    if (!single) {
      jobs.fail_job(job_id, std::move(single.error().type), std::move(single.error().message));
      co_return;
    }
    answer = std::move(*single);
  }
  if (!answer) {
    std::string message = answer.error().display();
    core::log_error("[analysis] CLI_ERROR job=" + job_id + " err=" + core::escape_controls(message));
    jobs.fail_job(job_id, std::string(kind::cli_error), std::move(message));
    co_return;
  }
  cli::CLIResult& tool_result = answer->result;
  core::log_info("[analysis] CLI finished job=" + job_id + " output_len=" + std::to_string(tool_result.response.size()));

  json result;
  if (answer->merged) {
    result = std::move(*answer->merged);
  } else {
    auto extracted = cli::common::extract_json(tool_result.response);
    if (!extracted) {
      core::log_error("[analysis] PARSE_ERROR job=" + job_id + " err=" + core::escape_controls(extracted.error()));
      jobs.fail_job(job_id, std::string(kind::parse_error), std::move(extracted.error()));
      co_return;
    }
    result = std::move(*extracted);
  }

  json positions = build_marker_positions(journey.frame_markers, build_frame_name_map_from_data(*data));
  if (!positions.empty() && result.is_object()) result["_markerPositions"] = std::move(positions);

  std::string model = tool_result.model ? std::move(*tool_result.model) : adapter->display_name();
  jobs.set_cli_model(job_id, std::move(model));
  core::log_info("[analysis] complete job=" + job_id);
  jobs.complete_job(job_id, std::move(result), std::move(tool_result.session_id));
}

}  // namespace ondrel::server
