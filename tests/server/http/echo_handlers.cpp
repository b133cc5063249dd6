#include "echo_handlers.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/http/response.h"

namespace ondrel::testing {
namespace {

using server::awaitable;
using server::Response;
using server::Services;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

Response route(std::string_view name, json extra = json::object()) {
  extra["route"] = name;
  return server::json_response(extra);
}

awaitable<Response> health(Services) { co_return route("health"); }
awaitable<Response> import(json body, Services) {
  co_return route("import", {{"pad", body.contains("pad") ? body["pad"].get<std::string>().size() : 0}});
}
awaitable<Response> analyze(server::AnalyzeRequest r, Services) {
  co_return route("analyze", {{"projectId", r.project_id}, {"cli", optional_text(r.cli)}, {"lang", optional_text(r.lang)}});
}
awaitable<Response> list_jobs(server::LatestJobQuery q, Services) {
  co_return route("list_jobs", {{"figmaFileKey", optional_text(q.figma_file_key)}});
}
awaitable<Response> latest_job(server::LatestJobQuery q, Services) {
  co_return route("get_latest_job", {{"figmaFileKey", optional_text(q.figma_file_key)}});
}
awaitable<Response> get_job(std::string id, Services) { co_return route("get_job", {{"id", id}}); }
awaitable<Response> chat(server::ChatRequest r, Services) {
  co_return route("chat", {{"jobId", r.job_id}, {"message", r.message}, {"displayMessage", optional_text(r.display_message)}});
}
awaitable<Response> chat_stream(server::ChatRequest r, Services) {
  co_return server::stream_response("application/x-ndjson",
                                    server::fixed_lines({"{\"type\":\"delta\",\"text\":\"" + r.message + "\"}\n",
                                                         "{\"type\":\"done\"}\n"}));
}
awaitable<Response> hypotheses(json, Services) {
  co_return server::json_response(json{{"error", "Job not found or not complete"}}, server::Status::not_found);
}
awaitable<Response> prerequisites(Services) { co_return route("prerequisites"); }
awaitable<Response> cli_install(server::CLIRequest r, Services) { co_return route("cli_install", {{"cli", r.cli}}); }
awaitable<Response> cli_login(server::CLIRequest r, Services) { co_return route("cli_login", {{"cli", r.cli}}); }
awaitable<Response> setup_status(std::string id, Services) { co_return route("cli_setup_status", {{"id", id}}); }
awaitable<Response> get_settings(Services) { co_return route("get_settings"); }
awaitable<Response> post_settings(server::SettingsUpdateRequest r, Services) {
  co_return route("post_settings", {{"activeCli", optional_text(r.active_cli)},
                                    {"onboarded", r.onboarded ? json(*r.onboarded) : json(nullptr)}});
}
awaitable<Response> cli_logout(server::LogoutRequest r, Services) { co_return route("cli_logout", {{"cli", r.cli}}); }
awaitable<Response> node_status(Services) { co_return route("node_status"); }
awaitable<Response> node_ensure(Services) { co_return route("node_ensure"); }
awaitable<Response> get_autostart(Services) { co_return route("get_autostart"); }
awaitable<Response> post_autostart(json body, Services) { co_return route("post_autostart", {{"body", body}}); }

}  // namespace

server::Handlers echo_handlers() {
  server::Handlers h;
  h.health = health;
  h.import = import;
  h.analyze = analyze;
  h.list_jobs = list_jobs;
  h.get_latest_job = latest_job;
  h.get_job = get_job;
  h.chat_stream = chat_stream;
  h.chat = chat;
  h.generate_hypotheses = hypotheses;
  h.prerequisites = prerequisites;
  h.cli_install = cli_install;
  h.cli_login = cli_login;
  h.cli_setup_status = setup_status;
  h.get_settings = get_settings;
  h.post_settings = post_settings;
  h.cli_logout = cli_logout;
  h.node_status = node_status;
  h.node_ensure = node_ensure;
  h.get_autostart = get_autostart;
  h.post_autostart = post_autostart;
  return h;
}

}  // namespace ondrel::testing
